#pragma once
// A WebSocket client connection that remembers the address it was dialled with, can dial it again,
// and can be closed for good.
//
// Own operations (Read, ReadJson, Write, WriteJson) refuse to work once Close has run, and on a
// failure dial the address again and retry the operation once on the new connection. The plain
// operations (ReadMessage, ReadJSON, WriteMessage, WriteJSON, ...) act on the current connection
// only: no check, no reconnect.
//
// One reader and one writer at a time, from the task that owns the connection (a reconnect swaps the
// connection under it). Close may be called from any task, at any time: it ends the TCP connection at
// once (no close frame) and wakes a pending read, which then fails.
//
// Reads wait without a deadline unless SetReadDeadline gives one (their cancel path is Close); writes
// are bounded by SetWriteDeadline, or by kDefaultWriteTimeout when none is set. With KeepAlive, a
// peer that goes quiet is asked for an answer (a ping) and the connection ends when none comes in
// time; without it a dead peer is found only by TCP keep-alive probes (every 15 s after 15 s of
// silence).
//
// A wss:// address is dialled over TLS, checking the platform's certificate and name (tls::Options);
// a proxy named by the environment is passed through with HTTP CONNECT (see conn/proxy/proxy.h).

#include "conn/tls/tls_options.h"
#include "json/any.h"
#include "json/reader.h"
#include "utils/result.h"

#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace websocket {

// Message types: the RFC 6455 opcodes; -1 stands for no message.
enum : int { TextMessage = 1, BinaryMessage = 2, CloseMessage = 8, PingMessage = 9, PongMessage = 10 };

struct Message {
  int type = -1;
  std::string data;
};

class Conn {
 public:
  using Clock = std::chrono::steady_clock;  // deadlines: a step of the wall clock moves none

  static constexpr std::chrono::seconds kHandshakeTimeout{45};
  static constexpr std::chrono::seconds kDefaultWriteTimeout{60};

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // ---- own operations: closed check, one reconnect and retry
  // Fails with "连接已主动关闭！" once Close has run (no message, the network untouched).
  utils::Result<Message> Read();
  utils::Status ReadJson(boost::json::value& v);
  utils::Status Write(int messageType, std::string_view data);
  utils::Status WriteJson(const json::Any& v);
  // Ends the TCP connection without a close frame; from then on own operations refuse to work.
  void Close();

  const std::string& Url() const { return url_; }

  // ---- plain operations on the current connection
  utils::Result<Message> ReadMessage();
  utils::Status WriteMessage(int messageType, std::string_view data);
  // Reads the next message and parses it as JSON.
  utils::Status ReadJSON(boost::json::value& v);
  // Reads the next message into a record.
  template <class R>
  utils::Status ReadJSON(R& out, const json::ObjectReader<R>& reader) {
    auto m = ReadMessage();
    if (!m) return utils::Err(m.error());
    return reader.decode(m->data, out);
  }
  // Encodes `v` as JSON and writes it as one text message; a value JSON cannot carry (NaN) is an
  // error and nothing is written.
  utils::Status WriteJSON(const json::Any& v);
  // A control message (close, ping, pong) bounded by `deadline`.
  utils::Status WriteControl(int messageType, std::string_view data, Clock::time_point deadline);
  // nullopt: no deadline. A read or write that misses its deadline breaks the connection.
  void SetReadDeadline(std::optional<Clock::time_point> deadline);
  void SetWriteDeadline(std::optional<Clock::time_point> deadline);
  // Largest message accepted, in bytes; a larger one fails the read.
  void SetReadLimit(std::int64_t limit);
  // Liveness by answers, kept across reconnects: while a read waits, after `quiet` with nothing
  // received a ping is sent, and when nothing at all (its pong or any frame) comes within another
  // `quiet` the read fails ("The socket was closed due to a timeout"). Zero turns it off. Pings go
  // out only while an operation runs (a read waits most of the time).
  void KeepAlive(std::chrono::milliseconds quiet);
  std::string LocalAddr() const;
  std::string RemoteAddr() const;
  std::string Subprotocol() const;
  // The socket descriptor beneath (owned by the connection).
  int UnderlyingConn() const;

  struct Stream;  // the WebSocket client stream, defined with the implementation

 private:
  friend utils::Result<std::unique_ptr<Conn>> DialWS(const std::string& url, const tls::Options& tlsOptions);
  Conn(std::string url, tls::Options tlsOptions, std::unique_ptr<Stream> stream);

  utils::Status reConnect();
  template <class Op>
  auto withRetry(Op op) -> decltype(op());

  const std::string url_;
  const tls::Options tls_;  // for wss:// addresses, kept for reconnects
  std::chrono::milliseconds quiet_{0};  // KeepAlive's, applied again to a reconnected stream (owning task only)
  // Used by the owning task without a lock; replaced by reConnect under swapMu_, which Close also
  // takes to reach the socket.
  std::unique_ptr<Stream> conn_;
  mutable std::mutex swapMu_;
  std::atomic<bool> isClose_{false};  // set once by Close, read by every operation
};

// Dials `url` (ws:// or wss://host[:port]/path?query); the handshake, TLS and proxy included, must
// complete within 45 s. A failure is the dialer's error (a rejected certificate names its reason);
// nothing is logged, but for the warning of a wss dial with `tlsOptions.insecure`. `tlsOptions` is
// used for wss:// only; its `enabled` is not looked at (the scheme decides).
utils::Result<std::unique_ptr<Conn>> DialWS(const std::string& url, const tls::Options& tlsOptions = {});

}  // namespace websocket
