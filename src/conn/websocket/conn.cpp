/*
 * A blocking WebSocket client built on Beast, where each call runs its asynchronous operation to
 * completion on the caller's thread. dial parses the URL and picks a proxy. It then resolves,
 * connects, opens a CONNECT tunnel when needed and does the TLS and WebSocket handshakes under one
 * shared deadline, returning a Stream that owns its io_context. Conn keeps that Stream in conn_.
 * Plain operations go through Stream::run, withRetry wraps them in a closed check and one redial,
 * and Close shuts the socket down under swapMu_.
 */
#include "conn/websocket/conn.h"

#include "conn/tls/client_context.h"
#include "conn/proxy/proxy.h"
#include "json/writer.h"
#include "logger/logger.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

// One dialled connection with the I/O context its operations run on (on the calling thread): a plain
// or a TLS WebSocket stream, exactly one of them present.
struct Conn::Stream {
  using Plain = ws::stream<beast::tcp_stream>;
  using Secure = ws::stream<beast::ssl_stream<beast::tcp_stream>>;

  // Private to this connection; each operation below runs it only until its own handler fires.
  asio::io_context ioc;
  std::unique_ptr<asio::ssl::context> tls;  // outlives `secure`, which refers to it
  std::optional<Plain> plain;
  std::optional<Secure> secure;
  beast::flat_buffer buffer;
  // nullopt: reads wait without bound, and writes get kDefaultWriteTimeout through writeBound.
  std::optional<Clock::time_point> readDeadline;
  std::optional<Clock::time_point> writeDeadline;
  std::string local;
  std::string remote;

  // Calls `f` with the WebSocket stream in use.
  template <class F>
  decltype(auto) with(F&& f) {
    if (secure) return f(*secure);
    return f(*plain);
  }

  tcp::socket& socket() {
    return with([](auto& w) -> tcp::socket& { return beast::get_lowest_layer(w).socket(); });
  }

  // Runs one asynchronous operation to its end on this thread, bounded by `deadline`. Only until
  // that operation ends: the stream's liveness timer stays pending between operations.
  template <class Start>
  beast::error_code run(std::optional<Clock::time_point> deadline, Start start) {
    return with([&](auto& w) {
      auto& layer = beast::get_lowest_layer(w);
      if (deadline) {
        // Re-arms the tcp_stream's timer for this operation only; on expiry the operation fails
        // with a timeout.
        layer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(*deadline - Clock::now()));
      } else {
        layer.expires_never();
      }
      // Stays operation_aborted if the context runs out of work before the handler fires.
      beast::error_code result = asio::error::operation_aborted;
      bool done = false;
      start(w, [&result, &done](beast::error_code ec, auto&&...) {
        result = ec;
        done = true;
      });
      // A previous run that ran out of work leaves the context stopped; restart makes run_one
      // usable again.
      ioc.restart();
      // Stops as soon as this operation's handler has run, leaving other pending work such as the
      // idle timer for the next call.
      while (!done && ioc.run_one() != 0) {
      }
      return result;
    });
  }

  // Computed at each call, so with no write deadline each write gets 60 s from its own start.
  Clock::time_point writeBound() const { return writeDeadline.value_or(Clock::now() + kDefaultWriteTimeout); }
};

namespace {

std::string endpoint_text(const tcp::endpoint& ep) {
  return ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                              : ep.address().to_string() + ":" + std::to_string(ep.port());
}

// Probes a silent peer: 15 s idle, then every 15 s.
void keep_alive(tcp::socket& s) {
  int on = 1, secs = 15;
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// Runs what was started on `ioc` to its end.
void drain(asio::io_context& ioc) {
  // restart is needed because the previous run ended by running out of work, which leaves the
  // context stopped.
  ioc.restart();
  ioc.run();
}

// Asks the proxy on `stream` for a tunnel to host:port (HTTP CONNECT), within the stream's deadline.
utils::Status open_tunnel(beast::tcp_stream& stream, asio::io_context& ioc, const proxy::Proxy& proxy,
                          const std::string& authority) {
  // HTTP/1.1 CONNECT with `authority` as both target and Host, e.g. "example.com:443" or
  // "[::1]:443".
  http::request<http::empty_body> req{http::verb::connect, authority, 11};
  req.set(http::field::host, authority);
  if (!proxy.authorization.empty()) req.set(http::field::proxy_authorization, proxy.authorization);
  beast::error_code ec;
  // The handlers write into the local `ec`, which holds the result once drain returns, since
  // nothing else is pending.
  http::async_write(stream, req, [&](beast::error_code e, std::size_t) { ec = e; });
  drain(ioc);
  if (ec == beast::error::timeout) return utils::Err("proxyconnect tcp " + proxy.Shown() + ": i/o timeout");
  if (ec) return utils::Err("proxyconnect tcp " + proxy.Shown() + ": " + ec.message());

  // The answer to CONNECT has no body. The peer behind the tunnel speaks only after us (the TLS or
  // WebSocket handshake starts on our side), so nothing may follow the header yet.
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  // skip tells the parser that the response carries no body, as an answer to CONNECT does not.
  parser.skip(true);
  http::async_read_header(stream, buffer, parser, [&](beast::error_code e, std::size_t) { ec = e; });
  drain(ioc);
  if (ec == beast::error::timeout) return utils::Err("proxyconnect tcp " + proxy.Shown() + ": i/o timeout");
  if (ec) return utils::Err("proxyconnect tcp " + proxy.Shown() + ": " + ec.message());
  const auto& res = parser.get();
  if (res.result_int() != 200) {
    return utils::Err("proxyconnect tcp " + proxy.Shown() + ": " + std::to_string(res.result_int()) + " " +
                      std::string(res.reason()));
  }
  // Bytes read past the header would be lost with this local buffer, so they fail the tunnel.
  if (buffer.size() != 0) return utils::Err("proxyconnect tcp " + proxy.Shown() + ": data before the tunnel opened");
  return {};
}

// The stream's own idle timer: a ping after half its idle time without a frame, the end after the
// whole of it.
void ApplyKeepAlive(Conn::Stream& s, std::chrono::milliseconds quiet) {
  // Example: quiet = 10 s gives a 20 s idle timeout with a ping after 10 s; zero or a negative
  // value turns both off.
  ws::stream_base::timeout t{};
  t.handshake_timeout = ws::stream_base::none();
  t.idle_timeout = quiet.count() > 0 ? std::chrono::duration_cast<ws::stream_base::duration>(quiet * 2)
                                     : ws::stream_base::none();
  t.keep_alive_pings = quiet.count() > 0;
  s.with([&](auto& w) { w.set_option(t); });
}

utils::Result<std::unique_ptr<Conn::Stream>> dial(const std::string& url, const tls::Options& tlsOptions) {
  auto parsed = boost::urls::parse_uri(url);
  // Only ws and wss with a host are accepted; anything else gets the same error.
  if (!parsed || (parsed->scheme() != "ws" && parsed->scheme() != "wss") || parsed->host().empty()) {
    return utils::Err("malformed ws or wss URL");
  }
  const bool secure = parsed->scheme() == "wss";
  const std::string host = parsed->host_address();  // brackets of an IPv6 literal removed
  const std::string port = parsed->has_port() ? std::string(parsed->port()) : (secure ? "443" : "80");
  std::string target(parsed->encoded_path());
  if (target.empty()) target = "/";
  if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());
  // The Host header keeps the URL's host and port as written, so a default port stays absent from
  // it.
  const std::string hostHeader(parsed->encoded_host_and_port());
  const std::string authority = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;

  auto via = proxy::ProxyFor(secure, host, port);
  if (!via) return utils::Err(via.error());
  // With a proxy, the TCP connection goes to the proxy and the target is reached through the
  // tunnel.
  const std::string dialHost = *via ? (*via)->host : host;
  const std::string dialPort = *via ? (*via)->port : port;

  auto s = std::make_unique<Conn::Stream>();
  const auto deadline = std::chrono::steady_clock::now() + Conn::kHandshakeTimeout;

  // Name resolution, bounded by the same deadline.
  tcp::resolver resolver(s->ioc);
  asio::steady_timer timer(s->ioc, deadline);
  tcp::resolver::results_type endpoints;
  beast::error_code ec;
  bool timedOut = false;
  // Resolver and timer race on the same context: the resolver's handler cancels the timer, and the
  // timer cancels the lookup only when it expires.
  resolver.async_resolve(dialHost, dialPort, [&](beast::error_code e, tcp::resolver::results_type r) {
    ec = e;
    endpoints = std::move(r);
    timer.cancel();
  });
  timer.async_wait([&](beast::error_code e) {
    if (!e) {
      timedOut = true;
      resolver.cancel();
    }
  });
  // run returns once both handlers have run; the timeout is checked first because the cancelled
  // lookup also reports an error.
  s->ioc.run();
  if (timedOut) return utils::Err("dial tcp " + dialHost + ":" + dialPort + ": i/o timeout");
  if (ec) return utils::Err("dial tcp: lookup " + dialHost + ": " + ec.message());

  beast::tcp_stream stream(s->ioc);
  stream.expires_at(deadline);
  tcp::endpoint peer;
  // Tries the endpoints in order within the deadline; `peer` is the one that accepted (the proxy's
  // when one is used) and becomes RemoteAddr.
  stream.async_connect(endpoints, [&](beast::error_code e, const tcp::endpoint& ep) {
    ec = e;
    peer = ep;
  });
  drain(s->ioc);
  if (ec == beast::error::timeout) return utils::Err("dial tcp " + dialHost + ":" + dialPort + ": i/o timeout");
  if (ec) return utils::Err("dial tcp " + dialHost + ":" + dialPort + ": connect: " + ec.message());
  keep_alive(stream.socket());
  if (*via) {
    stream.expires_at(deadline);
    if (auto t = open_tunnel(stream, s->ioc, **via, authority); !t) return utils::Err(t.error());
  }

  if (secure) {
    // Created before `secure`, which refers to it, and kept in the Stream so that it outlives it.
    s->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    if (auto c = tls::ConfigureClient(s->tls->native_handle(), tlsOptions); !c) return utils::Err(c.error());
    s->secure.emplace(std::move(stream), *s->tls);
    auto& ssl = s->secure->next_layer();
    // PrepareSession receives the target host, never the proxy's.
    if (auto p = tls::PrepareSession(ssl.native_handle(), host, tlsOptions); !p) return utils::Err(p.error());
    if (tlsOptions.insecure) tls::WarnInsecure("控制通道 " + authority);
    beast::get_lowest_layer(ssl).expires_at(deadline);
    ssl.async_handshake(asio::ssl::stream_base::client, [&](beast::error_code e) { ec = e; });
    drain(s->ioc);
    if (ec == beast::error::timeout) return utils::Err("tls: handshake with " + authority + " timed out");
    if (ec) {
      return utils::Err("tls: handshake with " + authority + " failed: " +
                        tls::HandshakeFailure(ssl.native_handle(), ec.message()));
    }
  } else {
    s->plain.emplace(std::move(stream));
  }

  // Runs the WebSocket handshake on whichever stream was built, with the URL's Host header and
  // target.
  s->with([&](auto& w) {
    beast::get_lowest_layer(w).expires_at(deadline);
    w.async_handshake(hostHeader, target, [&](beast::error_code e) { ec = e; });
  });
  drain(s->ioc);
  if (ec == beast::error::timeout) return utils::Err("websocket: handshake timed out");
  if (ec) return utils::Err("websocket: bad handshake: " + ec.message());
  // Clears the dial deadline so that later operations are bounded only by what run sets for each.
  s->with([](auto& w) { beast::get_lowest_layer(w).expires_never(); });

  beast::error_code ignored;
  s->local = endpoint_text(s->socket().local_endpoint(ignored));
  s->remote = endpoint_text(peer);
  return s;
}

}  // namespace

Conn::Conn(std::string url, tls::Options tlsOptions, std::unique_ptr<Stream> stream)
    : url_(std::move(url)), tls_(std::move(tlsOptions)), conn_(std::move(stream)) {}

Conn::~Conn() = default;

utils::Result<std::unique_ptr<Conn>> DialWS(const std::string& url, const tls::Options& tlsOptions) {
  auto s = dial(url, tlsOptions);
  if (!s) return utils::Err(s.error());
  // Conn's constructor is private, so DialWS, a friend, is the way in; the new Conn has no
  // keep-alive until KeepAlive is called.
  return std::unique_ptr<Conn>(new Conn(url, tlsOptions, std::move(*s)));
}

// ---- own operations

template <class Op>
auto Conn::withRetry(Op op) -> decltype(op()) {
  if (isClose_.load()) return utils::Err("连接已主动关闭！");
  auto first = op();
  if (first) return first;
  // If redialling fails, the caller sees the first operation's error; the retry's result is
  // returned as is, with no second reconnect.
  if (!reConnect()) return first;
  return op();
}

utils::Result<Message> Conn::Read() {
  return withRetry([this] { return ReadMessage(); });
}

utils::Status Conn::ReadJson(boost::json::value& v) {
  return withRetry([this, &v] { return ReadJSON(v); });
}

utils::Status Conn::Write(int messageType, std::string_view data) {
  return withRetry([this, messageType, data] { return WriteMessage(messageType, data); });
}

utils::Status Conn::WriteJson(const json::Any& v) {
  return withRetry([this, &v] { return WriteJSON(v); });
}

utils::Status Conn::reConnect() {
  auto s = dial(url_, tls_);
  if (!s) return utils::Err(s.error());
  // The new Stream starts with defaults: only the keep-alive is carried over, not earlier
  // deadlines or the read limit.
  ApplyKeepAlive(**s, quiet_);
  std::lock_guard lock(swapMu_);
  conn_ = std::move(*s);  // the old connection is released here, under the lock Close takes
  // Close may have shut down the old socket while this dial ran; checking after the swap keeps the
  // new socket from staying open.
  if (isClose_.load()) ::shutdown(conn_->socket().native_handle(), SHUT_RDWR);
  return {};
}

void Conn::Close() {
  {
    std::lock_guard lock(swapMu_);
    // shutdown (not close) so that a read pending on another thread wakes up and fails, while the
    // descriptor stays valid until the connection is released.
    // ENOTCONN: the peer has already ended the connection, nothing is left to close.
    if (::shutdown(conn_->socket().native_handle(), SHUT_RDWR) != 0 && errno != ENOTCONN) {
      logger::Process().error("关闭websocket错误 {}", std::strerror(errno));
    }
  }
  // reConnect reads this after its swap, so a read that this shutdown woke and that redials gets a
  // new socket that is shut at once.
  isClose_.store(true);
}

// ---- plain operations

utils::Result<Message> Conn::ReadMessage() {
  Stream& s = *conn_;
  // With readDeadline unset the read has no bound, and Close's shutdown is the way to end it.
  beast::error_code ec = s.run(s.readDeadline, [&](auto& w, auto handler) { w.async_read(s.buffer, handler); });
  if (ec) return utils::Err(ec.message());
  const bool text = s.with([](auto& w) { return w.got_text(); });
  // Only text or binary arrives here, because the stream handles control frames itself; the
  // payload is copied out and the buffer emptied for the next read.
  Message m{text ? TextMessage : BinaryMessage, beast::buffers_to_string(s.buffer.data())};
  s.buffer.consume(s.buffer.size());
  return m;
}

utils::Status Conn::ReadJSON(boost::json::value& v) {
  auto m = ReadMessage();
  if (!m) return utils::Err(m.error());
  auto parsed = json::parse(m->data);
  if (!parsed) return utils::Err(parsed.error());
  v = std::move(*parsed);
  return {};
}

utils::Status Conn::WriteMessage(int messageType, std::string_view data) {
  // Close, ping and pong go out as control frames, bounded by the write deadline or the 60 s
  // default.
  if (messageType == CloseMessage || messageType == PingMessage || messageType == PongMessage) {
    return WriteControl(messageType, data, conn_->writeBound());
  }
  if (messageType != TextMessage && messageType != BinaryMessage) {
    return utils::Err("websocket: bad write message type");
  }
  Stream& s = *conn_;
  beast::error_code ec = s.run(s.writeBound(), [&](auto& w, auto handler) {
    w.text(messageType == TextMessage);
    w.async_write(asio::buffer(data.data(), data.size()), handler);
  });
  if (ec) return utils::Err(ec.message());
  return {};
}

utils::Status Conn::WriteJSON(const json::Any& v) {
  std::string text;
  json::Writer w(text);
  w.any(v);
  if (!w.ok()) return utils::Err(w.error());
  return WriteMessage(TextMessage, text);
}

utils::Status Conn::WriteControl(int messageType, std::string_view data, Clock::time_point deadline) {
  Stream& s = *conn_;
  beast::error_code ec;
  if (messageType == PingMessage || messageType == PongMessage) {
    // RFC 6455 caps control payloads at 125 bytes; a longer one fails before anything is sent.
    if (data.size() > 125) return utils::Err("websocket: invalid control frame");
    ws::ping_data payload(data.data(), data.size());
    ec = s.run(deadline, [&](auto& w, auto handler) {
      if (messageType == PingMessage) {
        w.async_ping(payload, handler);
      } else {
        w.async_pong(payload, handler);
      }
    });
  } else if (messageType == CloseMessage) {
    // Payload: a two-byte big-endian code, then the reason.
    ws::close_reason reason;
    if (data.size() >= 2) {
      // Example: bytes 0x03 0xE8 followed by "bye" give code 1000 and reason "bye"; with fewer
      // than two bytes the reason stays default-constructed.
      reason.code = static_cast<std::uint16_t>((static_cast<unsigned char>(data[0]) << 8) |
                                               static_cast<unsigned char>(data[1]));
      reason.reason = std::string(data.substr(2));
    }
    ec = s.run(deadline, [&](auto& w, auto handler) { w.async_close(reason, handler); });
  } else {
    return utils::Err("websocket: bad write message type");
  }
  if (ec) return utils::Err(ec.message());
  return {};
}

// Both setters act on the current Stream only; a reconnect starts without them.
void Conn::SetReadDeadline(std::optional<Clock::time_point> deadline) { conn_->readDeadline = deadline; }

void Conn::SetWriteDeadline(std::optional<Clock::time_point> deadline) { conn_->writeDeadline = deadline; }

void Conn::KeepAlive(std::chrono::milliseconds quiet) {
  quiet_ = quiet;
  ApplyKeepAlive(*conn_, quiet);
}

void Conn::SetReadLimit(std::int64_t limit) {
  conn_->with([limit](auto& w) { w.read_message_max(limit > 0 ? static_cast<std::size_t>(limit) : 0); });
}

std::string Conn::LocalAddr() const { return conn_->local; }

std::string Conn::RemoteAddr() const { return conn_->remote; }

std::string Conn::Subprotocol() const { return ""; }  // none is asked for

int Conn::UnderlyingConn() const { return conn_->socket().native_handle(); }

}  // namespace websocket
