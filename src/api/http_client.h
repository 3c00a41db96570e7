#pragma once
// The REST client over libcurl: every request on a fresh handle sharing the client's connections
// (kept open between requests), the access token fetched before the first request and again
// whenever it is due: ahead of its expiry by a margin of the link's measured round trip.

#include "api/client.h"
#include "api/connection_share.h"
#include "conn/tls/tls_options.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace api {

// Progress deadlines of the REST client's exchanges (see HttpRequest::timeout).
struct RequestTiming {
  std::chrono::milliseconds token{30000};
  std::chrono::milliseconds request{60000};
};

class HttpClient : public Client {
 public:
  // `host` is the joined authority ("name:80", "[::1]:8080").
  // `tlsOptions` applies when `protocol` is "https" (then TLS is required: enabled is set here).
  HttpClient(std::string protocol, std::string host, std::string ak, std::string sk, tls::Options tlsOptions = {},
             RequestTiming timing = {});

  std::string Protocol() const override { return protocol_; }
  std::string Host() const override { return host_; }
  std::string AK() const override { return ak_; }
  std::string SK() const override { return sk_; }

  utils::Status Get(const Url& url, boost::json::value* result) override;
  utils::Status Post(const Url& url, const json::Any& data, boost::json::value* result) override;
  utils::Status Delete(const Url& url, boost::json::value* result) override;
  utils::Status Put(const Url& url, const json::Any& data, boost::json::value* result) override;
  utils::Status Patch(const Url& url, const json::Any& data, boost::json::value* result) override;
  utils::Result<std::string> DriverConfig(const std::string& driverId, const std::string& serviceId) override;

  // The token pair as it stands (for inspection).
  std::string Token() const;
  std::int64_t Expires() const;
  // How long before its expiry the token is renewed: four times the last token fetch (its round
  // trips, handshakes included: a renewal and the request that uses it fit twice over), at least 5 s,
  // at most half the token's life.
  std::chrono::steady_clock::duration RenewMargin() const;

 private:
  utils::Status request(const char* method, const Url& url, const json::Any* data, boost::json::value* result);
  void checkToken();
  void findToken();

  const std::string protocol_;
  const std::string host_;
  const std::string ak_;
  const std::string sk_;  // never logged
  const tls::Options tls_;
  const RequestTiming timing_;
  ConnectionShare share_;  // thread-safe: connections kept between requests

  mutable std::mutex token_mu_;
  std::string token_;         // guarded by token_mu_
  std::int64_t expires_ = 0;  // guarded by token_mu_; Unix seconds, 0 until the first fetch
  std::chrono::steady_clock::time_point renew_at_{};  // guarded by token_mu_: when to fetch a new token
  std::chrono::steady_clock::duration margin_{};      // guarded by token_mu_: renew_at_ this far ahead of the expiry
};

}  // namespace api
