#pragma once
// A stand-in for the platform's gateway on one TCP port: the token endpoint, the driver
// configuration endpoint, the WebSocket control endpoint a driver dials, and a small control
// endpoint (POST /control) through which an operator or a test sends control requests. Given a
// certificate it speaks only TLS (https and wss) on that port.
//
// Everything runs on one I/O thread of its own; every public operation is thread-safe.

#include "utils/result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace stub {

// One HTTP request as the gateway received it.
struct HttpExchange {
  std::string method;                         // "GET", "POST", ...
  std::string target;                         // path and query as sent, e.g. "/core/auth/token?appkey=a&appsecret=s"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HttpAnswer {
  int status = 200;
  std::string contentType = "application/json";  // empty: no Content-Type header
  std::string body;
};

class Gateway {
 public:
  struct Options {
    std::string address = "127.0.0.1";
    unsigned short port = 0;      // 0: any free port (see Port())
    std::string configFile;       // served as the driver configuration; empty: "[]"
    std::string token = "stub-token";
    std::int64_t expires = 72000000000000;  // in the gateway's units (1e-10 s): two hours
    std::string certFile;      // PEM certificate chain; set: TLS only
    std::string keyFile;       // PEM private key of certFile
    std::string clientCaFile;  // set: clients must present a certificate signed by this CA
  };

  explicit Gateway(Options options);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Binds and starts serving. Error: the bind failure.
  utils::Status Start();
  // Stops serving and closes every connection; idempotent.
  void Stop();
  unsigned short Port() const;

  // ---- HTTP
  // Answers requests before the built-in routes; nullopt falls through to them.
  using Handler = std::function<std::optional<HttpAnswer>(const HttpExchange&)>;
  void SetHandler(Handler handler);
  // Replaces the configuration served (instead of the file).
  void SetConfig(std::string config);
  // Every HTTP request so far (WebSocket upgrades included), oldest first.
  std::vector<HttpExchange> Requests() const;
  // With TLS: why each failed handshake failed, oldest first.
  std::vector<std::string> TlsFailures() const;

  // ---- WebSocket
  // false: upgrade requests get 503 (the driver's dial fails).
  void SetAcceptWebSocket(bool accept);
  // Upgrade requests seen on the control endpoint, accepted or not.
  int DialAttempts() const;
  // WebSocket sessions accepted so far.
  int Sessions() const;
  bool Connected() const;
  // How each finished session ended, in order: "close frame" when the driver sent one, otherwise the
  // transport's error text ("end of stream", ...).
  std::vector<std::string> SessionEnds() const;
  // Sends one text message on the current session; false without one.
  bool Send(std::string text);
  // The oldest message from the driver not yet taken (the latest 1000 are kept); nullopt after `timeout`.
  std::optional<std::string> NextMessage(std::chrono::milliseconds timeout);
  // Ends the current session by closing its TCP connection, without a close frame.
  void Drop();
  // Called with every message from the driver (on the I/O thread; must not block).
  void SetOnMessage(std::function<void(const std::string&)> callback);
  // Called when a session is accepted, with its connInfo text (on the I/O thread; must not block).
  void SetOnSession(std::function<void(const std::string& connInfo)> callback);

  // ---- Control requests
  // Builds a request from one line and sends it on the current session; returns the request's JSON.
  //   start | reload | schema | debug TEXT | run DEVICE COMMAND-JSON | {raw JSON, sent as it is}
  utils::Result<std::string> SendControl(const std::string& line);
  // SendControl, then waits for the reply carrying the same requestId (any other message is left for
  // NextMessage). A raw JSON line waits for the next message of any kind.
  utils::Result<std::string> Control(const std::string& line, std::chrono::milliseconds timeout);

  struct Impl;  // the serving side, defined with it

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace stub
