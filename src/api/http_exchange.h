#pragma once
// One HTTP request on a handle of its own, its connection kept for the next request when a
// ConnectionShare is given (else closed), with progress deadlines: connecting within the request's
// time, then moving at least a byte a second over as long. Any content encoding libcurl decodes
// (gzip) is accepted. Redirects are not followed. Thread-safe.

#include "conn/tls/tls_options.h"
#include "utils/result.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace api {

class ConnectionShare;

struct HttpRequest {
  std::string method;  // "GET", "POST", "DELETE", "PUT", "PATCH"
  std::string url;
  // Sent in order; an empty value is sent as an empty header.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // none: no body
  // Connecting (TCP, proxy, TLS) within this; then the exchange fails once it has moved fewer than
  // `lowSpeedBytes` a second over this long (in whole seconds). No limit on the whole exchange.
  std::chrono::milliseconds timeout{60000};
  // For https addresses: trust, client certificate, verification. Null: the system's trust store.
  // With TLS enabled only https is spoken, never a plain-text fallback.
  const tls::Options* tls = nullptr;
  ConnectionShare* share = nullptr;  // null: a connection of its own, closed afterwards
  long lowSpeedBytes = 1;
};

struct HttpReply {
  long status = 0;
  std::string contentType;  // "" when the reply has none
  std::string body;  // decoded when it came compressed
  std::chrono::microseconds connectTime{0};  // until connected: a round trip, or 0 on a kept connection
  std::chrono::microseconds totalTime{0};    // the whole exchange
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
