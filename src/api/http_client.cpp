/*
 * Implements the REST client over HTTP with an access token held in memory. Each generic request
 * first checks on the monotonic clock whether the token is due and, if so, fetches a new one, then
 * sends one request with the current token and decodes a JSON reply. The token, its wall-clock
 * expiry, the margin and the renewal time are shared under token_mu_. The network exchange runs
 * outside that lock, so concurrent callers may each fetch a token when it falls due. All requests
 * use the same TLS options and connection share.
 */
#include "api/http_client.h"

#include "api/http_exchange.h"
#include "api/json_body.h"
#include "json/reader.h"

#include <boost/json/parse.hpp>
#include "logger/logger.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace api {

namespace {

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Decodes a reply body into `result` when the reply says it is JSON and the caller wants it.
utils::Status decode_reply(const HttpReply& reply, boost::json::value* result) {
  // `result` is left untouched unless the caller asked for it, the status is 2xx and the content
  // type is JSON. A parse failure is reported with a json: prefix and also leaves `result`
  // untouched.
  if (result == nullptr || reply.status < 200 || reply.status > 299 || !IsJsonContentType(reply.contentType)) {
    return {};
  }
  boost::system::error_code ec;
  boost::json::parse_options options;
  options.max_depth = json::kMaxDepth;  // the project's limit, not the parser's default of 32
  boost::json::value v = boost::json::parse(reply.body, ec, {}, options);
  if (ec) return utils::Err("json: " + ec.message());
  *result = std::move(v);
  return {};
}

}  // namespace

namespace {

tls::Options for_protocol(const std::string& protocol, tls::Options options) {
  // TLS is enabled only for the exact string https; any other value, upper case included, disables
  // it.
  options.enabled = protocol == "https";
  return options;
}

}  // namespace

HttpClient::HttpClient(std::string protocol, std::string host, std::string ak, std::string sk, tls::Options tlsOptions,
                       RequestTiming timing)
    : protocol_(std::move(protocol)),
      host_(std::move(host)),
      ak_(std::move(ak)),
      sk_(std::move(sk)),
      tls_(for_protocol(protocol_, std::move(tlsOptions))),
      timing_(timing) {}

std::chrono::steady_clock::duration HttpClient::RenewMargin() const {
  std::lock_guard lock(token_mu_);
  return margin_;
}

std::string HttpClient::Token() const {
  std::lock_guard lock(token_mu_);
  return token_;
}

std::int64_t HttpClient::Expires() const {
  std::lock_guard lock(token_mu_);
  return expires_;
}

// Only the due check holds the lock. The renewal request is made without it, so a slow token fetch
// does not block readers of Token().
void HttpClient::checkToken() {
  bool due;
  {
    std::lock_guard lock(token_mu_);
    due = std::chrono::steady_clock::now() >= renew_at_;
  }
  if (due) findToken();
}

void HttpClient::findToken() {
  // The token request carries key and secret in its query and sends no Authorization header.
  Url url{protocol_, host_, "core/auth/token", EncodeQuery({{"appkey", ak_}, {"appsecret", sk_}})};
  // The address as it may appear in a log line: the secret's value masked.
  Url shown = url;
  shown.Query = EncodeQuery({{"appkey", ak_}}) + "&appsecret=***";

  HttpRequest request{"GET", url.String(), {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
                      std::nullopt, timing_.token, &tls_, &share_};
  auto reply = Exchange(request, shown.String());
  AuthToken token;
  utils::Status decoded;
  // Decoding is tried only on a 2xx JSON reply. For any other reply `decoded` stays a success, and
  // the status check below reports the reply.
  if (reply && reply->status >= 200 && reply->status <= 299 && IsJsonContentType(reply->contentType)) {
    decoded = DecodeAuthToken(reply->body, token);
  }
  // On any failure the old token and renewal time are kept, so the next request tries to fetch a
  // token again at once.
  if (!reply || !decoded) {
    logger::Process().error("token查询错误:{}", reply ? decoded.error() : reply.error());
    return;
  }
  if (reply->status != 200) {
    logger::Process().warn("token查询错误,状态:{},信息:{}", reply->status, TrimSpace(reply->body));
    return;
  }
  // The gateway counts "expires" in units of 1e-10 s. The token is renewed ahead of its expiry by a
  // margin of what this fetch took (on a long link a renewal at 5 s could land expired), timed on
  // the monotonic clock: a step of the wall clock neither keeps an expired token in use nor renews
  // a fresh one.
  const std::int64_t life = std::clamp<std::int64_t>(token.Expires / 10000000000LL, 0, 10LL * 366 * 24 * 3600);
  const std::chrono::steady_clock::duration lifetime = std::chrono::seconds(life);
  // Example: Expires 72000000000000 gives a life of 7200 s. A fetch of 0.5 s gives 4 × 0.5 = 2 s,
  // which is raised to 5 s and is under the 3600 s cap, so renewal falls 7195 s later. With a life
  // of 6 s the cap of 3 s wins. With a life of 0 the margin is 0, so every request fetches anew.
  const std::chrono::steady_clock::duration margin =
      std::min<std::chrono::steady_clock::duration>(std::max<std::chrono::steady_clock::duration>(4 * reply->totalTime, std::chrono::seconds(5)),
                                                    lifetime / 2);
  std::lock_guard lock(token_mu_);
  token_ = std::move(token.Token);
  // expires_ is wall-clock seconds, read only through Expires(); renewal is decided by renew_at_
  // alone.
  expires_ = unix_now() + life;
  margin_ = margin;
  renew_at_ = std::chrono::steady_clock::now() + lifetime - margin;
}

utils::Status HttpClient::request(const char* method, const Url& url, const json::Any* data,
                                  boost::json::value* result) {
  checkToken();
  std::optional<std::string> body;
  // A null `data` or a JSON null sends no body at all.
  if (data != nullptr && !json::is_null(*data)) {
    auto encoded = EncodeBody(*data);
    if (!encoded) return utils::Err(encoded.error());
    body = std::move(*encoded);
  }
  HttpRequest request{method, url.String(),
                      {{"Content-Type", "application/json"}, {"Accept", "application/json"}, {"Authorization", Token()}},
                      std::move(body), timing_.request, &tls_, &share_};
  // Only POST requests also carry Request-Type: service.
  if (request.method == "POST") request.headers.emplace_back("Request-Type", "service");

  auto reply = Exchange(request, request.url);
  if (!reply) return utils::Err(reply.error());
  // The reply is decoded before the status check, so a 205..299 JSON reply can fill `result` and
  // still return an error whose text is the trimmed body.
  if (auto s = decode_reply(*reply, result); !s) return s;
  if (reply->status < 200 || reply->status > 204) return utils::Err(TrimSpace(reply->body));
  return {};
}

utils::Status HttpClient::Get(const Url& url, boost::json::value* result) {
  return request("GET", url, nullptr, result);
}

utils::Status HttpClient::Post(const Url& url, const json::Any& data, boost::json::value* result) {
  return request("POST", url, &data, result);
}

utils::Status HttpClient::Delete(const Url& url, boost::json::value* result) {
  return request("DELETE", url, nullptr, result);
}

utils::Status HttpClient::Put(const Url& url, const json::Any& data, boost::json::value* result) {
  return request("PUT", url, &data, result);
}

utils::Status HttpClient::Patch(const Url& url, const json::Any& data, boost::json::value* result) {
  return request("PATCH", url, &data, result);
}

// Fetched without checkToken or an Authorization header. Only status 200 counts as success, and
// the body is returned raw, not parsed.
utils::Result<std::string> HttpClient::DriverConfig(const std::string& driverId, const std::string& serviceId) {
  Url url = address("driver/driver/" + driverId + "/" + serviceId + "/config");
  HttpRequest request{"GET", url.String(), {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
                      std::nullopt, timing_.request, &tls_, &share_};
  auto reply = Exchange(request, request.url);
  if (!reply) return utils::Err(reply.error());
  if (reply->status != 200) {
    return utils::Err("请求状态:" + std::to_string(reply->status) + ",响应:" + TrimSpace(reply->body));
  }
  return std::move(reply->body);
}

}  // namespace api
