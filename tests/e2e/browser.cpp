/*
 * Runs headless Chromium as a child process and talks to it over two pipes using the DevTools
 * protocol. The constructor forks and moves the pipe ends onto the child's descriptors 3 and 4.
 * call() then sends one NUL-terminated JSON request with a fresh id and reads until the answer
 * with that id arrives, keeping partial input in pending_ between calls. Open records the page's
 * sessionId, which every later request carries, so Evaluate and Screenshot act on the page it
 * opened. The destructor closes the pipes and ends chromium's whole process group.
 */
#include "browser.h"

#include <boost/beast/core/detail/base64.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;
// One answer's whole wait, however many unrelated messages arrive before it.
constexpr std::chrono::seconds kCallTimeout{20};

}  // namespace

// PATH is split at ':' and each entry is tried for chromium, then chromium-browser. Using <= as
// the loop test lets the last entry be visited. Empty entries are skipped rather than taken as the
// current directory: "/a::/b" tries "/a" and "/b".
std::string Browser::Program() {
  const char* env = std::getenv("PATH");
  const std::string path = env != nullptr ? env : "/usr/bin";
  for (std::size_t at = 0; at <= path.size();) {
    const auto end = std::min(path.find(':', at), path.size());
    const std::string dir = path.substr(at, end - at);
    for (const char* name : {"chromium", "chromium-browser"}) {
      const std::string p = dir + "/" + name;
      if (!dir.empty() && ::access(p.c_str(), X_OK) == 0) return p;
    }
    at = end + 1;
  }
  return "";
}

// Every early return leaves to_ at -1, so call() later reports that chromium is not running
// instead of blocking.
Browser::Browser(const std::string& profileDir) {
  const std::string program = Program();
  if (program.empty()) return;
  int in[2], out[2];
  // O_CLOEXEC keeps these ends from surviving exec in the child; only the copies made by dup2 at 3
  // and 4 stay open, because dup2 clears the flag on its target.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  pid_ = ::fork();
  // In the child, a process group of its own lets the destructor's kill(-pid) reach chromium's
  // helper processes too.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // Chromium reads requests on 3 and writes answers on 4. Copies above 10 first: a pipe end that
    // already is 3 or 4 would keep its close-on-exec flag through dup2.
    const int request = ::fcntl(in[0], F_DUPFD, 10);
    const int answer = ::fcntl(out[1], F_DUPFD, 10);
    ::dup2(request, 3);
    ::dup2(answer, 4);
    ::close(request);
    ::close(answer);
    // Chromium's standard streams are sent to /dev/null so its output does not mix into the test
    // output.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    const std::string profile = "--user-data-dir=" + profileDir;
    std::vector<const char*> argv{program.c_str(), "--headless", "--no-sandbox", "--disable-gpu",
                                  "--remote-debugging-pipe", "--window-size=1280,900", "--hide-scrollbars",
                                  "--no-first-run", profile.c_str(), "about:blank", nullptr};
    ::execv(argv[0], const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The parent keeps only the request write end and the answer read end. With the other ends
  // closed, a read sees end of file once chromium exits.
  to_ = in[1];
  from_ = out[0];
  // If fork failed, both ends are closed and reset. Otherwise the parent also calls setpgid, so
  // the group exists whichever process runs first.
  if (pid_ < 0) {
    ::close(to_);
    ::close(from_);
    to_ = from_ = -1;
  } else {
    ::setpgid(pid_, pid_);
  }
}

// Sends SIGTERM to the group, then checks 50 times at 100 ms intervals (about 5 s) whether the
// main process has exited. SIGKILL goes to the group either way, to clear leftover helpers; after
// a timeout it is followed by a blocking reap.
Browser::~Browser() {
  if (to_ >= 0) ::close(to_);
  if (from_ >= 0) ::close(from_);
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      ::kill(-pid_, SIGKILL);  // helpers left in its group
      return;
    }
    ::usleep(100000);
  }
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

utils::Result<boost::json::object> Browser::call(const std::string& method, boost::json::object params) {
  if (to_ < 0) return utils::Err("chromium is not running");
  // Ids rise from 1, so each answer can be matched to its own request.
  const std::int64_t id = next_id_++;
  boost::json::object request{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session_.empty()) request["sessionId"] = session_;
  std::string text = boost::json::serialize(request);
  // The NUL byte is what ends the message on the pipe.
  text.push_back('\0');
  // Partial writes are continued from where they stopped, and EINTR retries.
  for (std::size_t sent = 0; sent < text.size();) {
    const ssize_t n = ::write(to_, text.data() + sent, text.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return utils::Err(method + ": write: " + std::strerror(errno));
    sent += static_cast<std::size_t>(n);
  }
  // The deadline is set once, so reading unrelated messages uses up the same time limit.
  const auto deadline = Clock::now() + kCallTimeout;
  for (;;) {
    // Every whole message received so far; events and other answers are passed over.
    for (auto end = pending_.find('\0'); end != std::string::npos; end = pending_.find('\0')) {
      // Messages that do not parse, are not objects, have no id or answer another id are dropped;
      // they are not kept for later calls.
      const std::string message = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      boost::system::error_code ec;
      const boost::json::value v = boost::json::parse(message, ec);
      const auto* o = !ec ? v.if_object() : nullptr;
      if (o == nullptr || !o->contains("id") || o->at("id") != id) continue;
      if (o->contains("error")) return utils::Err(method + ": " + boost::json::serialize(o->at("error")));
      if (const auto* result = o->if_contains("result"); result != nullptr && result->is_object()) {
        return result->as_object();
      }
      // An answer without an object result still counts as success, with an empty object.
      return boost::json::object{};
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return utils::Err(method + ": no answer within the time limit");
    pollfd p{from_, POLLIN, 0};
    // A poll timeout or interruption loops back, and the deadline check above ends the wait.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(from_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // A read of zero bytes means chromium closed its end.
    if (n <= 0) return utils::Err(method + ": chromium closed its pipe");
    pending_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Creates the page, then attaches with flatten, so the page's messages come over the same pipe
// tagged with the returned sessionId. A later Open replaces session_.
utils::Status Browser::Open(const std::string& url) {
  auto target = call("Target.createTarget", {{"url", url}});
  if (!target) return utils::Err(target.error());
  auto attached = call("Target.attachToTarget", {{"targetId", target->at("targetId")}, {"flatten", true}});
  if (!attached) return utils::Err(attached.error());
  session_ = std::string(attached->at("sessionId").as_string());
  return {};
}

// returnByValue asks for the value itself as JSON, and awaitPromise waits for a promise's result.
// A thrown exception becomes an error, and a result without a value becomes JSON null.
utils::Result<boost::json::value> Browser::Evaluate(const std::string& expression) {
  auto r = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
  if (!r) return utils::Err(r.error());
  if (r->contains("exceptionDetails")) return utils::Err(boost::json::serialize(r->at("exceptionDetails")));
  const auto& result = r->at("result").as_object();
  if (const auto* value = result.if_contains("value")) return *value;
  return boost::json::value(nullptr);
}

utils::Status Browser::Screenshot(const std::string& path) {
  auto shot = call("Page.captureScreenshot", {{"format", "png"}});
  if (!shot) return utils::Err(shot.error());
  const auto& data = shot->at("data").as_string();
  // decoded_size is an upper bound, so the buffer is trimmed to the bytes actually decoded.
  std::string png(boost::beast::detail::base64::decoded_size(data.size()), '\0');
  const auto [written, read] = boost::beast::detail::base64::decode(png.data(), data.data(), data.size());
  (void)read;
  png.resize(written);
  // Truncates and writes the bytes unchanged in binary mode.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << png;
  return {};
}

}  // namespace testsupport
