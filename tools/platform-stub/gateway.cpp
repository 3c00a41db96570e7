/*
 * Runs a small HTTP and WebSocket server on one I/O thread for tests that connect a driver to it.
 * accept hands each socket to an HttpSession, after a TLS handshake when a certificate is set. The
 * session records every request and answers token and config GETs or a test-set Handler; it
 * forwards POST /control and, on an upgrade to /driver/ws, moves its stream into a WsSession. Only
 * one WebSocket session is current; a new one drops the old. Driver messages land in a bounded
 * inbox that NextMessage and control wait on, and state shared with test threads sits under mu.
 */
#include "gateway.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace stub {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

namespace {

// Bound on unread driver messages; past it the oldest is discarded.
constexpr std::size_t kInboxLimit = 1000;

// A missing or unreadable file yields "[]", the same text as having no config file.
std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "[]";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// "/a/b?x=1" gives "/a/b"; without '?', find returns npos and substr keeps the whole string.
std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

// Returns the value of the first pair starting with key=, without URL decoding, or "" when absent;
// "/driver/ws?connInfo=abc&x=1" with key connInfo gives "abc". The `<=` bound also visits an empty
// final segment after a trailing '&'.
std::string query_value(const std::string& target, const std::string& key) {
  auto q = target.find('?');
  if (q == std::string::npos) return "";
  std::string query = target.substr(q + 1);
  std::size_t pos = 0;
  while (pos <= query.size()) {
    auto end = query.find('&', pos);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(pos, end - pos);
    if (pair.rfind(key + "=", 0) == 0) return pair.substr(key.size() + 1);
    pos = end + 1;
  }
  return "";
}

}  // namespace

// What the gateway needs of a WebSocket session, over either kind of stream.
class WsSessionBase {
 public:
  virtual ~WsSessionBase() = default;
  virtual void send(std::string text) = 0;
  virtual void drop() = 0;
};

// Held by shared_ptr so the I/O thread and detached control threads can keep it alive on their
// own.
struct Gateway::Impl : std::enable_shared_from_this<Gateway::Impl> {
  explicit Impl(Options o) : options(std::move(o)), acceptor(ioc) {}

  Options options;
  asio::io_context ioc;  // declared first: destroyed last, with every pending handler
  tcp::acceptor acceptor;
  std::unique_ptr<asio::ssl::context> tls;  // set by Start when a certificate is given
  std::thread thread;
  // Holds the bound port after Start, which differs from options.port when that is 0; atomic
  // because Port() reads it from other threads.
  std::atomic<unsigned short> port{0};
  std::atomic<bool> running{false};
  // Source of the "stub-N" requestIds used by shorthand control requests.
  std::atomic<int> nextRequestId{0};

  mutable std::mutex mu;
  std::condition_variable inboxChanged;
  Handler handler;                           // guarded by mu
  std::optional<std::string> config;         // guarded by mu
  std::vector<HttpExchange> requests;        // guarded by mu
  bool acceptWs = true;                      // guarded by mu
  int dialAttempts = 0;                      // guarded by mu
  int sessions = 0;                          // guarded by mu
  std::vector<std::string> sessionEnds;      // guarded by mu
  std::deque<std::string> inbox;             // guarded by mu
  std::vector<std::string> tlsFailures;      // guarded by mu
  std::shared_ptr<WsSessionBase> current;    // guarded by mu
  std::function<void(const std::string&)> onMessage;  // guarded by mu
  std::function<void(const std::string&)> onSession;  // guarded by mu

  void accept();
  void startTls(tcp::socket socket);
  HttpAnswer answer(const HttpExchange& x);
  // Text set by SetConfig wins; otherwise the config file is read on each request, or "[]" when
  // none is configured.
  std::string configText() {
    std::lock_guard lock(mu);
    if (config) return *config;
    return options.configFile.empty() ? std::string("[]") : read_whole_file(options.configFile);
  }
  utils::Result<std::string> control(const std::string& line, std::chrono::milliseconds timeout);
};

// One accepted WebSocket session over `Stream` (TCP or TLS); lives on the I/O thread.
template <class Stream>
class WsSession : public WsSessionBase, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Gateway::Impl& gw, Stream stream) : gw_(gw), ws_(std::move(stream)) {}

  // The handshake answers the upgrade request HttpSession already read. Every handler captures
  // shared_from_this, so the session lives as long as an operation is pending.
  void run(http::request<http::string_body> req) {
    ws_.set_option(ws::stream_base::timeout::suggested(beast::role_type::server));
    ws_.async_accept(req, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return self->finish(ec);
      self->accepted_ = true;
      if (!self->outbox_.empty()) self->write();  // messages sent during the handshake
      self->read();
    });
  }

  void send(std::string text) override {
    outbox_.push_back(std::move(text));
    // One write at a time, and none before the handshake's own answer has gone out.
    if (accepted_ && outbox_.size() == 1) write();
  }

  // Closes the TCP socket without a close frame; the pending read then fails, and finish records
  // its error text.
  void drop() override {
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

 private:
  void read() {
    // Each completion is one whole WebSocket message; the buffer is emptied so the next message
    // starts clean.
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->finish(ec);
      std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      std::function<void(const std::string&)> cb;
      {
        std::lock_guard lock(self->gw_.mu);
        self->gw_.inbox.push_back(text);
        // Messages nobody takes (the program prints them) must not pile up without bound.
        if (self->gw_.inbox.size() > kInboxLimit) self->gw_.inbox.pop_front();
        // The callback is copied under the lock and called after releasing it, so it can call into
        // Gateway without deadlocking on mu.
        cb = self->gw_.onMessage;
      }
      self->gw_.inboxChanged.notify_all();
      if (cb) cb(text);
      self->read();
    });
  }

  // The front string stays in outbox_ until its write completes, because the buffer points into
  // it. Chaining from the completion keeps exactly one write outstanding, as Beast requires.
  void write() {
    ws_.text(true);
    ws_.async_write(asio::buffer(outbox_.front()), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;  // the read side reports the end of the session
      self->outbox_.pop_front();
      if (!self->outbox_.empty()) self->write();
    });
  }

  // finished_ makes the end be recorded once. current is cleared only if it still points here, so
  // a session already replaced by a newer one leaves the newer one alone.
  void finish(beast::error_code ec) {
    if (finished_) return;
    finished_ = true;
    std::lock_guard lock(gw_.mu);
    gw_.sessionEnds.push_back(ec == ws::error::closed ? "close frame" : ec.message());
    if (gw_.current.get() == this) gw_.current.reset();
  }

  Gateway::Impl& gw_;
  ws::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::string> outbox_;
  bool accepted_ = false;
  bool finished_ = false;
};

// One HTTP connection over `Stream` (TCP or TLS); hands its stream over to a WsSession on an upgrade.
template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Gateway::Impl& gw, Stream stream) : gw_(gw), stream_(std::move(stream)) {}

  // A fresh 30 s deadline applies to each request; on any error, timeout included, no further
  // operation is started and the session ends when its last handler releases it.
  void read() {
    req_ = {};
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(30));
    http::async_read(stream_, buffer_, req_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->serve();
    });
  }

 private:
  void serve() {
    // Header names are lowercased so tests can look them up in one case; a repeated header keeps
    // its last value.
    HttpExchange x{std::string(req_.method_string()), std::string(req_.target()), {}, req_.body()};
    for (const auto& f : req_) {
      std::string name(f.name_string());
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      x.headers[name] = std::string(f.value());
    }
    {
      std::lock_guard lock(gw_.mu);
      // Every request is recorded before dispatch, upgrades and control posts included.
      gw_.requests.push_back(x);
    }
    if (ws::is_upgrade(req_) && path_of(x.target) == "/driver/ws") return upgrade(x);
    if (path_of(x.target) == "/control" && x.method == "POST") {
      // Waiting for the driver's reply must not stall the I/O thread.
      std::thread([self = this->shared_from_this(), gw = gw_.shared_from_this(), x] {
        auto reply = gw->control(x.body, std::chrono::seconds(10));
        // The driver's reply goes out as 200 JSON; an error goes out as 400 plain text with a
        // newline.
        HttpAnswer a{reply ? 200 : 400, reply ? "application/json" : "text/plain",
                     reply ? *reply : reply.error() + "\n"};
        // Posted back to the stream's executor so the write runs on the I/O thread; the thread's
        // captures keep the session and Impl alive until then.
        asio::post(self->stream_.get_executor(), [self, a] { self->respond(a); });
      }).detach();
      return;
    }
    respond(gw_.answer(x));
  }

  void upgrade(const HttpExchange& x) {
    std::shared_ptr<WsSession<Stream>> session;
    std::function<void(const std::string&)> cb;
    {
      std::lock_guard lock(gw_.mu);
      // dialAttempts counts every upgrade attempt, sessions only the accepted ones; with acceptWs
      // false the client gets a 503.
      ++gw_.dialAttempts;
      if (gw_.acceptWs) {
        ++gw_.sessions;
        // Clears the 30 s HTTP deadline, which would otherwise close the WebSocket; run sets the
        // WebSocket's own timeouts.
        beast::get_lowest_layer(stream_).expires_never();
        // stream_ is moved out; this HttpSession starts no further operation afterwards.
        session = std::make_shared<WsSession<Stream>>(gw_, std::move(stream_));
        // Only one driver session at a time: the previous one is cut off.
        if (gw_.current) gw_.current->drop();
        gw_.current = session;
        cb = gw_.onSession;
      }
    }
    if (!session) return respond(HttpAnswer{503, "text/plain", "control endpoint closed\n"});
    session->run(std::move(req_));
    // onSession receives the connInfo query value, or "" when absent, once the handshake has been
    // started.
    if (cb) cb(query_value(x.target, "connInfo"));
  }

  // The response takes its HTTP version from the request. With keep-alive the session reads the
  // next request; otherwise only the send side is shut, so the client can still read the whole
  // response.
  void respond(const HttpAnswer& a) {
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(a.status),
                                                                    req_.version());
    res->set(http::field::server, "platform-stub");
    if (!a.contentType.empty()) res->set(http::field::content_type, a.contentType);
    res->keep_alive(req_.keep_alive());
    res->body() = a.body;
    res->prepare_payload();
    http::async_write(stream_, *res, [self = this->shared_from_this(), res](beast::error_code ec, std::size_t) {
      if (ec) return;
      if (res->keep_alive()) return self->read();
      beast::error_code ignored;
      beast::get_lowest_layer(self->stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  Gateway::Impl& gw_;
  Stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> req_;
};

void Gateway::Impl::accept() {
  // Re-arms after every result except cancellation or a closed acceptor; other accept errors are
  // skipped and accepting goes on.
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    } else if (tls) {
      startTls(std::move(socket));
    } else {
      std::make_shared<HttpSession<beast::tcp_stream>>(*this, beast::tcp_stream(std::move(socket)))->read();
    }
    accept();
  });
}

void Gateway::Impl::startTls(tcp::socket socket) {
  // The stream lives in a shared_ptr so it survives the asynchronous handshake; afterwards it is
  // moved into the HttpSession.
  auto stream = std::make_shared<TlsStream>(beast::tcp_stream(std::move(socket)), *tls);
  beast::get_lowest_layer(*stream).expires_after(std::chrono::seconds(30));
  stream->async_handshake(asio::ssl::stream_base::server, [this, stream](beast::error_code ec) {
    if (ec) {
      std::lock_guard lock(mu);
      // A failed handshake is recorded for tests, and the connection is released.
      tlsFailures.push_back(ec.message());
      return;
    }
    std::make_shared<HttpSession<TlsStream>>(*this, std::move(*stream))->read();
  });
}

// A handler set by the test is asked first; if it returns nothing, the built-in routes apply, then
// a 404.
HttpAnswer Gateway::Impl::answer(const HttpExchange& x) {
  Handler h;
  {
    std::lock_guard lock(mu);
    h = handler;
  }
  if (h) {
    if (auto a = h(x)) return *a;
  }
  const std::string path = path_of(x.target);
  if (x.method == "GET" && path == "/core/auth/token") {
    boost::json::object o{{"token", options.token}, {"expires", options.expires}};
    return HttpAnswer{200, "application/json", boost::json::serialize(o)};
  }
  // Matches "/driver/driver/<id>/config", for example "/driver/driver/d1/config".
  if (x.method == "GET" && path.rfind("/driver/driver/", 0) == 0 && path.size() > 7 &&
      path.compare(path.size() - 7, 7, "/config") == 0) {
    return HttpAnswer{200, "application/json", configText()};
  }
  return HttpAnswer{404, "text/plain", "not found\n"};
}

// Accepts either a raw JSON line starting with '{', sent as is, or shorthand "action rest" wrapped
// as {"requestId":"stub-N","action":...}. "debug on" puts "on" in data; "run dev1 {\"x\":1}" gives
// data {nodeId:"dev1", command:{x:1}}. Other actions get no data. A zero timeout returns the sent
// text without waiting.
utils::Result<std::string> Gateway::Impl::control(const std::string& line, std::chrono::milliseconds timeout) {
  std::istringstream in(line);
  std::string action;
  in >> action;
  // `>>` skips leading whitespace, so only an all-blank line leaves action empty.
  if (action.empty()) return utils::Err("empty control request");

  std::string requestId;
  std::string text;
  // For raw JSON requestId stays empty, so the first inbox message is taken as the reply.
  if (action.front() == '{') {
    text = line;
  } else {
    requestId = "stub-" + std::to_string(++nextRequestId);
    boost::json::object req{{"requestId", requestId}, {"action", action}};
    std::string rest;
    std::getline(in >> std::ws, rest);
    if (action == "debug") {
      req["data"] = rest;
    } else if (action == "run") {
      std::istringstream r(rest);
      std::string device;
      r >> device;
      std::string command;
      std::getline(r >> std::ws, command);
      boost::system::error_code ec;
      // An empty command becomes JSON null.
      boost::json::value parsed = command.empty() ? boost::json::value() : boost::json::parse(command, ec);
      if (ec) return utils::Err("command is not JSON: " + ec.message());
      req["data"] = boost::json::object{{"nodeId", device}, {"command", parsed}};
    }
    text = boost::json::serialize(req);
  }

  std::shared_ptr<WsSessionBase> session;
  {
    std::lock_guard lock(mu);
    session = current;
  }
  if (!session) return utils::Err("no driver connected");
  // The session is touched only on the I/O thread; control itself runs on a test thread or a
  // detached control thread.
  asio::post(ioc, [session, text] { session->send(text); });
  if (timeout.count() == 0) return text;

  // Wait for the reply with our requestId (raw lines: the next message).
  std::unique_lock lock(mu);
  // The deadline is fixed once, so wakeups for non-matching messages do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (auto it = inbox.begin(); it != inbox.end(); ++it) {
      bool match = requestId.empty();
      if (!match) {
        boost::system::error_code ec;
        // Messages that are not JSON objects or carry another requestId are skipped and stay in
        // the inbox for NextMessage.
        auto v = boost::json::parse(*it, ec);
        const auto* id = (!ec && v.is_object()) ? v.as_object().if_contains("requestId") : nullptr;
        match = id && id->is_string() && id->as_string() == requestId;
      }
      if (match) {
        std::string reply = std::move(*it);
        // The matched reply is removed so NextMessage never returns it.
        inbox.erase(it);
        return reply;
      }
    }
    // wait_until releases mu while waiting; the read handler notifies after each message it adds.
    if (inboxChanged.wait_until(lock, deadline) == std::cv_status::timeout) {
      return utils::Err("no reply within " + std::to_string(timeout.count()) + " ms");
    }
  }
}

Gateway::Gateway(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Gateway::~Gateway() { Stop(); }

// Any TLS setup failure aborts Start before listening. A clientCaFile makes a client certificate
// mandatory.
utils::Status Gateway::Start() {
  try {
    if (!impl_->options.certFile.empty()) {
      auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      ctx->use_certificate_chain_file(impl_->options.certFile);
      ctx->use_private_key_file(impl_->options.keyFile, asio::ssl::context::pem);
      if (!impl_->options.clientCaFile.empty()) {
        ctx->load_verify_file(impl_->options.clientCaFile);
        ctx->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
      }
      impl_->tls = std::move(ctx);
    }
  } catch (const std::exception& e) {
    return utils::Err(std::string("tls: ") + e.what());
  }
  try {
    // make_address throws on malformed address text, which the catch below turns into a "listen:"
    // error.
    tcp::endpoint ep(asio::ip::make_address(impl_->options.address), impl_->options.port);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    return utils::Err(std::string("listen: ") + e.what());
  }
  impl_->running = true;
  // The first async_accept is queued before run, so run has work and does not return at once.
  impl_->accept();
  // The thread holds a shared_ptr to Impl, so Impl outlives Gateway until run returns.
  impl_->thread = std::thread([impl = impl_] { impl->ioc.run(); });
  return {};
}

void Gateway::Stop() {
  // exchange makes repeat calls no-ops, including the destructor's call after an explicit Stop.
  if (!impl_->running.exchange(false)) return;
  asio::post(impl_->ioc, [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    {
      std::lock_guard lock(impl->mu);
      if (impl->current) impl->current->drop();
    }
    impl->ioc.stop();
  });
  if (impl_->thread.joinable()) impl_->thread.join();
  // Pending handlers (and the sessions they keep) go with the io_context.
  std::lock_guard lock(impl_->mu);
  // current is cleared after the join, when the I/O thread can no longer set it again.
  impl_->current.reset();
}

unsigned short Gateway::Port() const { return impl_->port; }

void Gateway::SetHandler(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

void Gateway::SetConfig(std::string config) {
  std::lock_guard lock(impl_->mu);
  impl_->config = std::move(config);
}

std::vector<HttpExchange> Gateway::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

void Gateway::SetAcceptWebSocket(bool accept) {
  std::lock_guard lock(impl_->mu);
  impl_->acceptWs = accept;
}

int Gateway::DialAttempts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->dialAttempts;
}

int Gateway::Sessions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions;
}

bool Gateway::Connected() const {
  std::lock_guard lock(impl_->mu);
  return impl_->current != nullptr;
}

std::vector<std::string> Gateway::SessionEnds() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessionEnds;
}

std::vector<std::string> Gateway::TlsFailures() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tlsFailures;
}

// true means the text was queued on the I/O thread, not that it was delivered.
bool Gateway::Send(std::string text) {
  std::shared_ptr<WsSessionBase> session;
  {
    std::lock_guard lock(impl_->mu);
    session = impl_->current;
  }
  if (!session) return false;
  asio::post(impl_->ioc, [session, text = std::move(text)]() mutable { session->send(std::move(text)); });
  return true;
}

std::optional<std::string> Gateway::NextMessage(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  // Returns the oldest unread message, or nullopt when none arrives within `timeout`.
  if (!impl_->inboxChanged.wait_for(lock, timeout, [&] { return !impl_->inbox.empty(); })) return std::nullopt;
  std::string m = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  return m;
}

void Gateway::Drop() {
  std::shared_ptr<WsSessionBase> session;
  {
    std::lock_guard lock(impl_->mu);
    session = impl_->current;
  }
  // The drop runs on the I/O thread, like every other session operation.
  if (session) asio::post(impl_->ioc, [session] { session->drop(); });
}

void Gateway::SetOnMessage(std::function<void(const std::string&)> callback) {
  std::lock_guard lock(impl_->mu);
  impl_->onMessage = std::move(callback);
}

void Gateway::SetOnSession(std::function<void(const std::string&)> callback) {
  std::lock_guard lock(impl_->mu);
  impl_->onSession = std::move(callback);
}

utils::Result<std::string> Gateway::SendControl(const std::string& line) {
  // A zero timeout returns the JSON text sent, or the error, without waiting for a reply.
  return impl_->control(line, std::chrono::milliseconds(0));
}

utils::Result<std::string> Gateway::Control(const std::string& line, std::chrono::milliseconds timeout) {
  return impl_->control(line, timeout);
}

}  // namespace stub
