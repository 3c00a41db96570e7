/*
 * Serves a small HTTP diagnostics endpoint with Boost.Beast on one background thread. Start opens
 * the acceptor (dual-stack IPv6, or IPv4 when IPv6 cannot be opened), binds, listens, queues the
 * accept loop and then starts a thread that runs the io_context. Each accepted socket becomes a
 * Session that reads one request, builds the body from the metrics registry, the status board and
 * the renderers, writes the response, and then either reads again or half-closes. The Impl is held
 * by shared_ptr both in the Listener and in the thread's lambda. The destructor posts a
 * close-and-stop onto the io_context and joins the thread.
 */
#include "diagnostics/listener.h"

#include "diagnostics/metrics.h"
#include "diagnostics/render.h"
#include "diagnostics/status_board.h"
#include "diagnostics/status_page.h"
#include "logger/logger.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <thread>

namespace diagnostics {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Listener::Impl {
  // port starts as the requested value; Start overwrites it with the port actually bound, so a
  // request for 0 ends up holding the kernel's choice.
  explicit Impl(std::uint16_t p) : port(p), acceptor(ioc) {}

  std::uint16_t port;
  asio::io_context ioc;  // declared first: destroyed last, with the pending handlers
  tcp::acceptor acceptor;
  // Stays unjoinable until Start succeeds; the destructor relies on this to tell whether anything
  // is running.
  std::thread thread;

  void accept();
};

namespace {

// One connection: requests are answered in turn; an idle or slow client is dropped after 10 s.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // A Session is owned only by the shared_ptr copies captured in its pending handlers; once no
  // handler holds one, it is destroyed and its socket closes.
  explicit Session(tcp::socket socket) : stream_(std::move(socket)) {}

  void read() {
    // Beast's parser needs a fresh message for each request on a kept-alive connection, so the
    // previous request is cleared first.
    req_ = {};
    // The deadline covers the whole read; when it expires the stream is closed and the read
    // completes with an error.
    stream_.expires_after(std::chrono::seconds(10));
    // buffer_ persists across requests, so bytes a client pipelined after one request are kept for
    // the next read. On any error nothing captures self, so the session ends here.
    http::async_read(stream_, buffer_, req_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (!ec) self->answer();
    });
  }

 private:
  void answer() {
    // The response reuses the request's HTTP version; 200 is the default and the error branches
    // below replace it.
    auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, req_.version());
    res->keep_alive(req_.keep_alive());
    const std::string_view target(req_.target().data(), req_.target().size());
    // find returns npos when there is no '?', and substr(0, npos) keeps the whole target; so
    // "/metrics?x=1" and "/metrics" both match.
    const std::string_view path = target.substr(0, target.find('?'));
    // The method is checked before the path, so a POST to a known path still gets 405.
    if (req_.method() != http::verb::get && req_.method() != http::verb::head) {
      res->result(http::status::method_not_allowed);
      res->set(http::field::content_type, "text/plain");
      res->body() = "method not allowed\n";
    } else if (path == "/metrics") {
      res->set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
      // The registry's families come first, and the link gauges from the status board are appended
      // after them.
      res->body() = RenderPrometheus(ReadProcessStats(), Metrics::Global()) + RenderLinks(StatusBoard::Global().TakeLinks());
    } else if (path == "/") {
      res->set(http::field::content_type, "text/html; charset=utf-8");
      res->set(http::field::cache_control, "no-store");
      res->body() = std::string(StatusPageHtml());
    } else if (path == "/status.json") {
      res->set(http::field::content_type, "application/json; charset=utf-8");
      res->set(http::field::cache_control, "no-store");
      // Wall-clock milliseconds since the epoch, stamped into the JSON as its "time".
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      res->body() = RenderStatus(StatusBoard::Global().Take(), ReadProcessStats(), Metrics::Global(),
                                 std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    } else if (path == "/trends.json") {
      res->set(http::field::content_type, "application/json; charset=utf-8");
      res->set(http::field::cache_control, "no-store");
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
      // Device windows are keyed by wall-clock milliseconds, while line histories are read against
      // the counters' own clock.
      res->body() = RenderTrends(StatusBoard::Global().TakeTrends(nowMs), Metrics::Global(),
                                 Counters::Clock::now(), nowMs);
    } else if (path == "/debug/vars") {
      res->set(http::field::content_type, "application/json; charset=utf-8");
      res->body() = RenderVars(ReadProcessStats(), Metrics::Global());
    } else {
      res->result(http::status::not_found);
      res->set(http::field::content_type, "text/plain");
      res->body() = "404 page not found\n";
    }
    // Sets Content-Length from the body that was just built.
    res->prepare_payload();
    // res is captured so the message outlives the asynchronous write; self keeps the session alive
    // until the write completes.
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      if (ec) return;
      // On a kept-alive connection, loop back and wait for the next request.
      if (res->keep_alive()) return self->read();
      beast::error_code ignored;
      // Otherwise only the send side is shut, so the client sees the end of the response. The
      // session is then released when this handler returns, which closes the socket.
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> req_;
};

}  // namespace

// Each completion re-arms the accept, so the chain always has a pending operation and ioc.run does
// not return on its own.
void Listener::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    // After the destructor closes the acceptor, the pending accept completes with an error; the
    // is_open check stops the loop from re-arming. While the acceptor is open, a failed accept is
    // skipped and the loop re-arms.
    if (!acceptor.is_open()) return;
    if (!ec) std::make_shared<Session>(std::move(socket))->read();
    accept();
  });
}

Listener::Listener(std::uint16_t port) : impl_(std::make_shared<Impl>(port)) {}

Listener::~Listener() {
  // Start never succeeded, so no thread exists and there is nothing to stop.
  if (!impl_->thread.joinable()) return;
  // The close and the stop run on the I/O thread, so the acceptor is never touched concurrently
  // with its own handlers. The raw pointer stays valid because impl_ is held until the join
  // returns.
  asio::post(impl_->ioc, [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    // stop makes run return without waiting for open sessions; their pending handlers go away when
    // ioc is destroyed.
    impl->ioc.stop();
  });
  impl_->thread.join();
}

utils::Status Listener::Start() {
  beast::error_code ec;
  // Names the stage reported in the error message. Failures to open or to set options are reported
  // under "socket".
  const char* step = "socket";
  // Dual-stack where IPv6 exists, IPv4 otherwise.
  tcp::endpoint ep(tcp::v6(), impl_->port);
  impl_->acceptor.open(ep.protocol(), ec);
  if (!ec) {
    // With v6_only off, IPv4 clients reach the same socket as IPv4-mapped addresses. Only a failed
    // open falls back to IPv4; a failure here leaves ec set.
    impl_->acceptor.set_option(asio::ip::v6_only(false), ec);
  } else {
    ep = tcp::endpoint(tcp::v4(), impl_->port);
    impl_->acceptor.open(ep.protocol(), ec);
  }
  if (!ec) {
    // reuse_address lets a restarted process bind the port while old connections are still in
    // TIME_WAIT.
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    step = "bind";
    impl_->acceptor.bind(ep, ec);
  }
  if (!ec) {
    step = "listen";
    impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    beast::error_code ignored;
    // Closing on failure leaves no socket open; the thread stays unjoinable, so the destructor
    // returns at once.
    impl_->acceptor.close(ignored);
    // Example: port 8080 already taken gives "listen tcp :8080: bind: " followed by the system's
    // message.
    return utils::Err("listen tcp :" + std::to_string(impl_->port) + ": " + step + ": " + ec.message());
  }
  // When 0 was requested, this reads back the port the kernel picked, which Port() then returns.
  impl_->port = impl_->acceptor.local_endpoint().port();
  // The accept is queued before run starts, so run has work and does not return immediately.
  impl_->accept();
  // The lambda holds its own shared_ptr copy, so Impl stays alive until both the thread and the
  // Listener have released it.
  impl_->thread = std::thread([impl = impl_] { impl->ioc.run(); });
  return {};
}

// Before a successful Start, this returns the requested port.
std::uint16_t Listener::Port() const { return impl_->port; }

void Serve(std::uint16_t port) {
  // Kept for the life of the process; never destroyed (static destruction would race its thread).
  auto* listener = new Listener(port);
  // On failure the thread was never started, so the delete only runs the early return in the
  // destructor.
  if (utils::Status s = listener->Start(); !s) {
    logger::Process().error("{}", s.error());
    delete listener;
  }
}

}  // namespace diagnostics
