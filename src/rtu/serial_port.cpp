#include "rtu/serial_port.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace rtu {
namespace {

constexpr std::array<std::pair<int, speed_t>, 30> kRates{{
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
}};

int MillisUntil(SerialPort::Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SerialPort::Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits for `events` on `fd` until `deadline`; the events that occurred, 0 on time-out.
utils::Result<short> WaitFor(int fd, short events, SerialPort::Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, MillisUntil(deadline));
    if (n > 0) return p.revents;
    if (n == 0) {
      if (SerialPort::Clock::now() >= deadline) return static_cast<short>(0);
      continue;
    }
    if (errno != EINTR) return utils::Err(utils::ErrorKind::kPort, "serial: poll: " + ErrnoText(errno));
  }
}

// Unix98 pseudo-terminal slaves use character majors 136-143.
bool IsPseudoTerminal(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  return major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

}  // namespace

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

int BitsPerCharacter(const SerialConfig& c) {
  const bool parity = c.Parity != "N";
  return 1 + c.DataBits + (parity ? 1 : 0) + c.StopBits;
}

SerialPort::~SerialPort() { (void)Close(); }

namespace {

// The termios flags of a line's settings, or the reason they cannot be set.
struct TermiosFlags {
  speed_t speed = 0;
  tcflag_t size = 0;
  tcflag_t parity = 0;
};

utils::Result<TermiosFlags> FlagsOf(const SerialConfig& c) {
  TermiosFlags f;
  bool known = false;
  for (const auto& [rate, code] : kRates) {
    if (rate == c.BaudRate) {
      f.speed = code;
      known = true;
    }
  }
  if (!known) return utils::Err("serial: unsupported baud rate " + std::to_string(c.BaudRate));
  switch (c.DataBits) {
    case 5: f.size = CS5; break;
    case 6: f.size = CS6; break;
    case 7: f.size = CS7; break;
    case 8: f.size = CS8; break;
    default: return utils::Err("serial: unsupported character size " + std::to_string(c.DataBits));
  }
  if (c.StopBits != 1 && c.StopBits != 2) {
    return utils::Err("serial: unsupported stop bits " + std::to_string(c.StopBits));
  }
  if (c.Parity == "E" || c.Parity.empty()) {
    f.parity = PARENB;
  } else if (c.Parity == "O") {
    f.parity = PARENB | PARODD;
  } else if (c.Parity != "N") {
    return utils::Err("serial: unsupported parity " + c.Parity);
  }
  return f;
}

}  // namespace

utils::Status CheckSerialConfig(const SerialConfig& config) {
  auto flags = FlagsOf(config);
  if (!flags) return flags.failure();
  return {};
}

utils::Status SerialPort::Open(const SerialConfig& c) {
  auto flags = FlagsOf(c);
  if (!flags) return flags.failure();
  const speed_t speed = flags->speed;
  const tcflag_t size = flags->size;
  const tcflag_t parity = flags->parity;

  (void)Close();
  const int fd = ::open(c.Path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return utils::Err(utils::ErrorKind::kPort, "open " + c.Path + ": " + ErrnoText(errno));
  auto fail = [&](const std::string& what) {
    const int err = errno;
    ::close(fd);
    return utils::Err(utils::ErrorKind::kPort, "serial: " + what + " " + c.Path + ": " + ErrnoText(err));
  };

  termios t{};
  if (::tcgetattr(fd, &t) != 0) return fail("tcgetattr");
  // Raw mode: no input translation, no flow control, no echo, no signals. ISTRIP in particular
  // would clear the eighth bit of every byte.
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                      IXOFF | IXANY | INPCK);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  t.c_cflag |= CREAD | CLOCAL | size | parity | (c.StopBits == 2 ? CSTOPB : 0);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0) return fail("cfsetspeed");
  if (::tcsetattr(fd, TCSANOW, &t) != 0) {
    // A pseudo-terminal (a simulated line) has no parity: the kernel drops PARENB and the C
    // library reports that as EINVAL. Parity means nothing there, so carry on without it.
    if (errno != EINVAL || !IsPseudoTerminal(fd)) return fail("tcsetattr");
    t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD);
    if (::tcsetattr(fd, TCSANOW, &t) != 0) return fail("tcsetattr");
  }

  rs485_.reset();
  auto Rs485Call = [&c](int fd, unsigned long request, serial_rs485* rs) {
    return c.Rs485Call ? c.Rs485Call(fd, request, rs) : ::ioctl(fd, request, rs);
  };
  if (c.Rs485.Enabled) {
    // Direction control by the UART's driver, as configured.
    serial_rs485 rs = KernelRs485(c.Rs485);
    if (Rs485Call(fd, TIOCSRS485, &rs) != 0) {
      const int err = errno;
      ::close(fd);
      return utils::Err(utils::ErrorKind::kPort, "serial: TIOCSRS485 " + c.Path + ": " + ErrnoText(err) +
                                                     " (the port refuses the line's RS-485 mode: options rs485 / rtscts)");
    }
    // The driver may adjust what it was given (delays it cannot keep, levels it does not offer).
    serial_rs485 back{};
    rs485_ = Rs485Call(fd, TIOCGRS485, &back) == 0 ? FromKernel(back) : c.Rs485;
  } else {
    // Leave a port found in RS-485 mode by an earlier user switched back; ports without RS-485
    // support (and pseudo-terminals) refuse the query, which is fine.
    serial_rs485 rs{};
    if (Rs485Call(fd, TIOCGRS485, &rs) == 0 && (rs.flags & SER_RS485_ENABLED) != 0) {
      rs.flags &= ~static_cast<decltype(rs.flags)>(SER_RS485_ENABLED);
      if (Rs485Call(fd, TIOCSRS485, &rs) != 0) return fail("TIOCSRS485");
    }
  }
  ::tcflush(fd, TCIOFLUSH);
  fd_ = fd;
  return {};
}

utils::Status SerialPort::Close() {
  if (fd_ < 0) return {};
  const int fd = std::exchange(fd_, -1);
  // The descriptor is released even when close reports an error; retrying could close a reused one.
  if (::close(fd) != 0 && errno != EINTR) return utils::Err("close: " + ErrnoText(errno));
  return {};
}

utils::Status SerialPort::Write(std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
  if (fd_ < 0) return utils::Err(utils::ErrorKind::kPort, "serial: port is closed");
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EIO) return utils::Err(utils::ErrorKind::kPort, "EOF");
    if (n < 0 && errno != EAGAIN) return utils::Err(utils::ErrorKind::kPort, "serial: write: " + ErrnoText(errno));
    auto ready = WaitFor(fd_, POLLOUT, deadline);
    if (!ready) return ready.failure();
    if (*ready == 0) return utils::Err(utils::ErrorKind::kTimeout, "serial: write timeout");
    if ((*ready & POLLOUT) == 0) return utils::Err(utils::ErrorKind::kPort, "EOF");
  }
  return {};
}

utils::Result<std::size_t> SerialPort::ReadSome(std::span<std::uint8_t> out, Clock::time_point deadline) {
  if (fd_ < 0) return utils::Err(utils::ErrorKind::kPort, "serial: port is closed");
  // Wait first: a response is never there the moment its request has left.
  for (;;) {
    auto events = WaitFor(fd_, POLLIN, deadline);
    if (!events) return events.failure();
    if (*events == 0) return utils::Err(utils::ErrorKind::kTimeout, "serial: read timeout");
    const ssize_t n = ::read(fd_, out.data(), out.size());
    if (n > 0) return static_cast<std::size_t>(n);
    // A pseudo-terminal whose other side has gone reports EIO or a hang-up: the stream has ended.
    if ((n < 0 && errno == EIO) || (n <= 0 && (*events & (POLLHUP | POLLERR)) != 0)) return utils::Err(utils::ErrorKind::kPort, "EOF");
    if (n < 0 && errno != EAGAIN && errno != EINTR) return utils::Err(utils::ErrorKind::kPort, "serial: read: " + ErrnoText(errno));
  }
}

bool SerialPort::DiscardUntil(Clock::time_point deadline) {
  std::array<std::uint8_t, 256> scratch{};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
    if (fd_ < 0 || left <= 0) break;
    const timespec wait{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
    pollfd p{fd_, POLLIN, 0};
    const int n = ::ppoll(&p, 1, &wait, nullptr);
    if (n == 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n > 0 && (p.revents & POLLIN) != 0 && ::read(fd_, scratch.data(), scratch.size()) > 0) continue;
    break;  // hung up or failing: the next exchange reports it
  }
  std::this_thread::sleep_until(deadline);
  return false;
}

void SerialPort::DropInput() {
  if (fd_ < 0) return;
  ::tcflush(fd_, TCIFLUSH);
}

}  // namespace rtu
