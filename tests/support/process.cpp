/*
 * Starts a child process in its own process group, with the parent's environment plus overrides,
 * its output appended to a file and stdin read from /dev/null, and tracks it by pid. running() is
 * the only place that reaps the child; wait() and stop() poll it through wait_until. After
 * reaping, status_ keeps the exit code (or 128 plus the signal number) and pid_ becomes -1. A move
 * hands the pid over, so that only one object stops a given child. Loopback socket helpers, file
 * helpers and TempDir, which removes its folder when destroyed, sit alongside.
 */
#include "support/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

Process::Process(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty()) throw std::invalid_argument("Process: empty argv");
  // Entries in options.env replace inherited ones with the same key; the rest of the environment
  // passes through unchanged.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) {
    // Child: own process group so that stop() reaches grandchildren too.
    ::setpgid(0, 0);
    const std::string out = options.output_file.empty() ? "/dev/null" : options.output_file;
    // Appending keeps the output of earlier runs when the same file is reused for a restarted
    // process.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) {
      ::dup2(in, 0);
      ::close(in);
    }
    // Exit code 126 marks a failed chdir and 127 a failed exec; both reach the parent as the
    // status.
    if (!options.working_dir.empty() && ::chdir(options.working_dir.c_str()) != 0) ::_exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
}

Process::~Process() {
  if (pid_ > 0) stop();
}

// Setting other.pid_ to -1 keeps the moved-from object's destructor from stopping the child.
Process::Process(Process&& other) noexcept : pid_(other.pid_), status_(other.status_) { other.pid_ = -1; }

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // Assigning over a live process stops it first, so reassigning a Process member restarts
    // cleanly.
    if (pid_ > 0) stop();
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

bool Process::running() {
  if (pid_ <= 0) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == 0) return true;
  // For example, a child ended by SIGTERM (15) gets status 143. When waitpid fails, status_ keeps
  // its earlier value.
  if (r == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  // Reap the group's leftovers and forget the pid.
  ::kill(-pid_, SIGKILL);
  pid_ = -1;
  return false;
}

void Process::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

int Process::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return status_;
  bool ended = wait_until([this] { return !running(); }, timeout);
  return ended ? status_ : -1;
}

int Process::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return status_;
  // The pid is saved because wait() resets pid_ to -1 once it reaps the child.
  const pid_t pgid = pid_;
  ::kill(pid_, SIGTERM);
  int st = wait(grace);
  // The grace period ran out without the child being reaped: the whole group and then the child
  // get SIGKILL.
  if (st == -1 && pid_ > 0) {
    ::kill(-pgid, SIGKILL);
    ::kill(pid_, SIGKILL);
    st = wait(std::chrono::milliseconds(5000));
  }
  ::kill(-pgid, SIGKILL);  // anything the child left behind in its group
  return st;
}

// Binds port 0 to let the kernel pick a free port, then closes the socket, so another program can
// take the port before the caller uses it.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// Returns the socket even when bind or listen fails; *port then stays 0.
int listen_loopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  *port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 16) == 0) {
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    *port = ntohs(addr.sin_port);
  }
  return fd;
}

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The condition is always checked at least once, even for a zero timeout, and then every 5 ms.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A missing or unreadable file gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
  // The temporary stream is flushed and closed at the end of the statement.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

Process::Options child_options(const std::string& dir, const std::string& output) {
  Process::Options o;
  o.working_dir = dir;
  o.output_file = output;
  return o;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/mrd-test-XXXXXX";
  // mkdtemp replaces the XXXXXX in tmpl in place, so tmpl holds the created path.
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace testsupport
