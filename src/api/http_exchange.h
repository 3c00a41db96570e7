#pragma once
// One HTTP request on a handle of its own (no connection, cookie or DNS cache shared between
// requests), with an overall deadline covering connect, send and receive. Redirects are not
// followed. Thread-safe.

#include "conn/tls/tls_options.h"
#include "utils/result.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace api {

struct HttpRequest {
  std::string method;  // "GET", "POST", "DELETE", "PUT", "PATCH"
  std::string url;
  // Sent in order; an empty value is sent as an empty header.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // none: no body
  std::chrono::milliseconds timeout{60000};
  // For https addresses: trust, client certificate, verification. Null: the system's trust store.
  // With TLS enabled only https is spoken, never a plain-text fallback.
  const tls::Options* tls = nullptr;
};

struct HttpReply {
  long status = 0;
  std::string contentType;  // "" when the reply has none
  std::string body;
};

// Transport failures (refused, time-out, bad address) come back as an error whose text names the
// method and `shownUrl` (the address as it may be shown, e.g. with a secret masked) and the cause; a
// rejected certificate names its reason ("SSL certificate problem: certificate has expired").
utils::Result<HttpReply> Exchange(const HttpRequest& request, const std::string& shownUrl);

// True for media types application/... or text/... whose subtype mentions json.
bool IsJsonContentType(const std::string& contentType);

// `text` without leading and trailing white space.
std::string TrimSpace(std::string_view text);

}  // namespace api
