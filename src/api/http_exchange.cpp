/*
 * Runs one HTTP exchange through libcurl. Exchange builds a fresh easy handle; sets the headers,
 * the progress deadlines, the optional connection share, a proxy chosen by ProxyFor and the TLS
 * settings; performs the request; and returns status, content type, decoded body and timings.
 * Every transport failure goes through the local fail lambda, so each error names the method, the
 * shown address and the cause. IsJsonContentType and TrimSpace are small text helpers for callers
 * judging a reply.
 */
#include "api/http_exchange.h"

#include "api/connection_share.h"

#include "conn/proxy/proxy.h"
#include "conn/tls/client_context.h"

#include <boost/url/parse.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace api {

namespace {

// Owners for the handle and the header list, so both are freed on every return path, the early
// failure returns included.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// libcurl write callback: appends each chunk to the std::string given as CURLOPT_WRITEDATA and
// returns the full byte count, since libcurl aborts the transfer when a callback reports fewer
// bytes than it was handed.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// The proxy for `url` (http or https): the one decision the control channel uses too.
utils::Result<std::optional<proxy::Proxy>> ProxyFor(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::optional<proxy::Proxy>();  // libcurl reports the address itself
  const bool secure = parsed->scheme() == "https";
  const std::string port = parsed->has_port() ? std::string(parsed->port()) : (secure ? "443" : "80");
  return proxy::ProxyFor(secure, parsed->host_address(), port);
}

}  // namespace

utils::Result<HttpReply> Exchange(const HttpRequest& request, const std::string& shownUrl) {
  ConnectionShare::GlobalInit();
  std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  auto fail = [&](std::string cause) {
    std::string method = request.method;
    // "Get", "Post", ...: the method as a word in the message.
    std::transform(method.begin() + 1, method.end(), method.begin() + 1,
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return utils::Err(method + " \"" + shownUrl + "\": " + cause);
  };
  if (!h) return fail("cannot create an HTTP handle");

  curl_slist* raw = nullptr;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is curl's way of sending a header with an empty value ("Name:" would remove it).
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    raw = curl_slist_append(raw, line.c_str());
  }
  raw = curl_slist_append(raw, "Expect:");  // no 100-continue round trip for larger bodies
  // Ownership is taken only after the last append, because each curl_slist_append may return a new
  // head.
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);

  HttpReply reply;
  // Zeroed so that, after a failure, an empty buffer means libcurl wrote no detail and
  // curl_easy_strerror supplies the cause instead.
  char error[CURL_ERROR_SIZE] = {0};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // several threads make requests
  // Progress deadlines, not a total one: a large body on a slow link loads while it keeps moving.
  const long window = std::max<long>(1, static_cast<long>((request.timeout.count() + 999) / 1000));
  // The low-speed window is the timeout rounded up to whole seconds, at least 1: 1500 ms gives 2 s
  // and 200 ms gives 1 s. With lowSpeedBytes 1, the transfer fails once it averages under a byte a
  // second over that window.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, request.lowSpeedBytes);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, window);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // every encoding this libcurl decodes (gzip)
  // The share is attached only when given and set up; without it, the connection goes with the
  // handle.
  if (request.share != nullptr && request.share->get() != nullptr) curl_easy_setopt(c, CURLOPT_SHARE, request.share->get());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, "modbus-rtu-driver/3.0.3");
  // A 3xx reply comes back as it is, with its status, for the caller to judge.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // The proxy is chosen as for the control channel, never by libcurl's own reading of the
  // environment: an empty CURLOPT_PROXY means none, an empty CURLOPT_NOPROXY that no host is
  // exempted behind our back.
  auto via = ProxyFor(request.url);
  // A proxy that cannot be determined ends the exchange before any connection is made.
  if (!via) return fail(via.error());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  if (!*via) {
    curl_easy_setopt(c, CURLOPT_PROXY, "");
  } else {
    // The proxy is always spoken to as plain http; credentials are set only when a user or a
    // password is present.
    const std::string address = "http://" + (*via)->Shown();
    curl_easy_setopt(c, CURLOPT_PROXY, address.c_str());
    if (!(*via)->user.empty() || !(*via)->password.empty()) {
      curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, (*via)->user.c_str());
      curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, (*via)->password.c_str());
    }
  }
  // TLS settings count only when enabled; then only https is allowed, so an http address fails
  // rather than being sent in plain text.
  const tls::Options* secure = request.tls != nullptr && request.tls->enabled ? request.tls : nullptr;
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, secure ? "https" : "http,https");
  if (secure) {
    if (!secure->ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, secure->ca.c_str());
    if (!secure->cert.empty()) curl_easy_setopt(c, CURLOPT_SSLCERT, secure->cert.c_str());
    if (!secure->key.empty()) curl_easy_setopt(c, CURLOPT_SSLKEY, secure->key.c_str());
    if (secure->insecure) {
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
      // The warning shows the address without its query part.
      tls::WarnInsecure("REST " + shownUrl.substr(0, shownUrl.find('?')));
    }
  }
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    // Every other method goes out by name, with the body below sent under that method.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // libcurl does not copy POSTFIELDS, so the body must live until curl_easy_perform returns, as
    // `request` does for the whole call. The explicit size sends bodies holding NUL bytes whole.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) return fail(error[0] != '\0' ? std::string(error) : curl_easy_strerror(rc));
  // Any HTTP status, 4xx and 5xx included, counts as success here; judging the status is left to
  // the caller.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_off_t total = 0;
  curl_off_t connect = 0;
  curl_easy_getinfo(c, CURLINFO_TOTAL_TIME_T, &total);
  curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connect);
  // The _T variants report microseconds.
  reply.totalTime = std::chrono::microseconds(total);
  reply.connectTime = std::chrono::microseconds(connect);
  const char* type = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) reply.contentType = type;
  return reply;
}

// Lowercases and trims the type before any ';': "Application/Problem+JSON; charset=utf-8" becomes
// "application/problem+json", whose top is application and whose subtype holds json, giving true.
// A type without '/' gives false.
bool IsJsonContentType(const std::string& contentType) {
  std::string t;
  for (char ch : contentType) {
    if (ch == ';') break;
    t += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  t = TrimSpace(t);
  auto slash = t.find('/');
  if (slash == std::string::npos) return false;
  std::string_view top(t.data(), slash);
  std::string_view sub(t.data() + slash + 1, t.size() - slash - 1);
  return (top == "application" || top == "text") && sub.find("json") != std::string_view::npos;
}

std::string TrimSpace(std::string_view text) {
  // Casting to unsigned char keeps std::isspace defined for bytes above 127.
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace api
