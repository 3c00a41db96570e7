// rtu-sim: a Modbus RTU slave simulator for commissioning and tests without hardware.
#include "rtu/ascii_framing.h"
#include "rtu/crc.h"
#include "rtu/frame.h"
#include "rtu/serial_port.h"
#include "rtu/trace.h"
#include "sim_config.h"
#include "slave.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kHelp = R"(rtu-sim: Modbus RTU slave simulator

Usage:
  rtu-sim --pty --config FILE [options]       make a pseudo-terminal pair; the first line on
                                               standard output is "PTY /dev/pts/N": open that path
                                               as the serial device
  rtu-sim --device PATH --config FILE [opts]  serve on an existing serial device (a real port or
                                               one end of a socat pty pair)
  rtu-sim --tcp PORT --config FILE [opts]     serve on 127.0.0.1:PORT (0: a free port), any number
                                               of connections; the first line on standard output
                                               is "TCP 127.0.0.1:N"

Options:
  --config FILE     the device file (JSON, below); required
  --link PATH       with --pty: also make PATH a symbolic link to the pseudo-terminal
  --framing F       rtu (RTU frames with CRC; over --tcp as a serial device server passes
                    them; the default), ascii (Modbus ASCII: ':', hex pairs, LRC, CR LF; on
                    a line or over --tcp) or mbap (Modbus TCP, --tcp only). Over mbap the
                    fault "bad_crc" answers with a wrong transaction id instead, over ascii
                    with a wrong LRC.
  --line-baud N     with --device: line speed of the port (default 9600)
  --parity P        with --device: N, E or O (default N)
  --baud N          pace answers as a real line at N baud would: an answer starts after the
                    request's wire time and each byte takes one character time
  --char-bits N     bits per character for --baud (default 10: 8 data bits, no parity, 1 stop)
  --fifo N          with --baud: hand an answer over N bytes at a time, each group once its last
                    byte is due, as a UART's receive FIFO passes bytes on (default 1: each byte)
  --verbose         print every frame received and sent on standard error
  --help            this text

SIGHUP makes the simulator read its device file again (faults, values and slaves start afresh;
a file that does not parse is reported and the running one kept).
SIGUSR1 silences every slave, as if the devices lost power or their radio link: requests get no
answer and writes are not applied. SIGUSR2 ends the silence; values and faults are as before.
An answer delay is a fault setting ("delay_ms" below).

Function codes 1, 2, 3, 4, 5, 6, 15, 16 are served for every configured slave id (0-255; id 0
is a broadcast: writes are applied to all slaves, nothing is answered). Requests to other ids
get no answer, as on a shared bus. Each area spans the whole address space 0-65535 and starts
at zero; writes from the master are kept. Out-of-range requests get exception 2, quantities
outside the protocol's limits exception 3, other function codes exception 1.

Device file:
  {
    "tick_ms": 1000,                  changing values advance every tick (default 1000)
    "seed": 1,                        random walk seed (default 1)
    "slaves": [
      {
        "id": 1,                      or "ids": [1, 2, 3] or "ids": {"from": 1, "to": 100};
                                      each id gets its own copy of the data
        "holding": [ENTRY...],        holding registers (function 3; written by 6 and 16)
        "input":   [ENTRY...],        input registers (function 4)
        "coils":   [ENTRY...],        coils (function 1; written by 5 and 15)
        "discrete":[ENTRY...],        discrete inputs (function 2)
        "fault": {                    optional fault injection
          "mode": "none",             none | no_answer | bad_crc | exception | garbage
          "code": 4,                  exception code for "exception"
          "length": 7,                number of random bytes for "garbage"
          "every": 1,                 the fault hits every Nth request to this id (1: all)
          "delay_ms": 0               every answer is held back this long (with any mode)
        },
        "writes": {                   optional: what is kept of an acknowledged write
          "mode": "store",            store | ignore (nothing kept) | clamp (each holding
          "min": 0, "max": 65535      register kept within min..max; coils as written)
        }
      }
    ]
  }

  ENTRY for registers:
    {"offset": 0, "values": [1, 2, 3]}                 fixed values from offset
    {"offset": 10, "type": "float32", "order": "CDAB", "value": 12.5}
    {"offset": 20, "counter": {"start": 0, "step": 1}}             grows by step each tick
    {"offset": 21, "ramp": {"min": 0, "max": 100, "step": 5}}      rises, wraps to min
    {"offset": 22, "random_walk": {"start": 50, "min": 0, "max": 100, "step": 2}}
    "type": uint16 (default), int16, uint32, int32, float32, uint64, int64, float64; wider
    types take 2 or 4 registers per value. "order" over the value's bytes, high byte first
    being ABCD (default); CDAB reverses the register order, BADC swaps the bytes in each
    register, DCBA does both. Negative values are stored in two's complement.
  ENTRY for coils and discrete inputs:
    {"offset": 0, "values": [true, false, 1, 0]}
    {"offset": 8, "toggle": true}                      flips each tick
)";

volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_reload = 0;
volatile std::sig_atomic_t g_silent = 0;
void OnSignal(int) { g_stop = 1; }
void OnHangUp(int) { g_reload = 1; }
void OnSilence(int sig) { g_silent = sig == SIGUSR1 ? 1 : 0; }

struct Options {
  bool pty = false;
  std::string device, config, link, parity = "N", framing = "rtu";
  int tcp_port = -1;
  int line_baud = 9600, pace_baud = 0, char_bits = 10, fifo = 1;
  bool verbose = false;
};

bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      std::exit(0);
    } else if (a == "--pty") o.pty = true;
    else if (a == "--device") o.device = next();
    else if (a == "--tcp") o.tcp_port = std::atoi(next().c_str());
    else if (a == "--framing") o.framing = next();
    else if (a == "--config") o.config = next();
    else if (a == "--link") o.link = next();
    else if (a == "--parity") o.parity = next();
    else if (a == "--line-baud") o.line_baud = std::atoi(next().c_str());
    else if (a == "--baud") o.pace_baud = std::atoi(next().c_str());
    else if (a == "--char-bits") o.char_bits = std::atoi(next().c_str());
    else if (a == "--fifo") o.fifo = std::atoi(next().c_str());
    else if (a == "--verbose") o.verbose = true;
    else {
      std::fprintf(stderr, "rtu-sim: unknown argument %s (see --help)\n", a.c_str());
      return false;
    }
  }
  const int lines = (o.pty ? 1 : 0) + (o.device.empty() ? 0 : 1) + (o.tcp_port >= 0 ? 1 : 0);
  if (o.config.empty() || lines != 1) {
    std::fprintf(stderr, "rtu-sim: give --config FILE and one of --pty, --device PATH or --tcp PORT (see --help)\n");
    return false;
  }
  if (o.tcp_port > 65535 || (o.framing != "rtu" && o.framing != "mbap" && o.framing != "ascii") ||
      (o.framing == "mbap" && o.tcp_port < 0)) {
    std::fprintf(stderr, "rtu-sim: bad --tcp or --framing\n");
    return false;
  }
  if (o.pace_baud < 0 || o.char_bits < 5 || o.char_bits > 13 || o.fifo < 1 || o.fifo > 256) {
    std::fprintf(stderr, "rtu-sim: bad --baud, --char-bits or --fifo\n");
    return false;
  }
  return true;
}

void MakeRaw(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return;
  ::cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  ::tcsetattr(fd, TCSANOW, &t);
}

// Sleeps until a little before `at` and spins the rest: a timer wakes a sleeper tens of
// microseconds late, which on a paced fast line is a good part of a character.
void SleepUntil(Clock::time_point at) {
  constexpr auto kSpin = std::chrono::microseconds(100);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>((at - kSpin).time_since_epoch()).count();
  timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  // steady_clock is CLOCK_MONOTONIC on Linux.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR && !g_stop) {
  }
  while (Clock::now() < at && !g_stop) {
  }
}

bool WriteAll(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w > 0) {
      data += w;
      n -= static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 1000) <= 0 && !g_stop) return false;
  }
  return true;
}

utils::Result<rtusim::SimConfig> ReadConfig(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "rtu-sim: cannot read %s\n", path.c_str());
    return utils::Err("unreadable");
  }
  std::stringstream text;
  text << in.rdbuf();
  auto config = rtusim::ParseSimConfig(text.str());
  if (!config) std::fprintf(stderr, "rtu-sim: %s: %s\n", path.c_str(), config.error().c_str());
  return config;
}

// One stream the simulator serves: the serial line, or one TCP connection.
struct Peer {
  int fd = -1;
  std::vector<std::uint8_t> buf;  // bytes of the frame being received
  Clock::time_point frame_start{}, last_rx{};
};

class Simulator {
 public:
  Simulator(const rtusim::SimConfig& config, const Options& options) : options_(options) {
    Load(config);
    if (options.pace_baud > 0) {
      char_time_ = std::chrono::nanoseconds(1'000'000'000LL * options.char_bits / options.pace_baud);
    }
    mbap_ = options.framing == "mbap";
    ascii_ = options.framing == "ascii";
    // An RTU frame ends at a silence; an ASCII frame at its LF, and one left unfinished for the
    // inter-character time-out is dropped. Modbus TCP frames carry their length.
    if (!mbap_) gap_ = ascii_ ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(10);
  }

  void Load(const rtusim::SimConfig& config) {
    for (auto& s : slaves_) s.reset();
    std::uint32_t seed = config.Seed;
    for (const auto& sc : config.Slaves) {
      for (std::uint8_t id : sc.Ids) slaves_[id] = std::make_unique<rtusim::Slave>(sc, seed++);
    }
    tick_ = std::chrono::milliseconds(config.TickMs);
  }

  // Serves the serial line `fd` until stopped; 1 when the line fails.
  int RunLine(int fd) {
    peers_.push_back(std::make_unique<Peer>());
    peers_.back()->fd = fd;
    return Run(-1);
  }

  // Serves every connection accepted on `listener` until stopped.
  int RunTcp(int listener) { return Run(listener); }

 private:
  int Run(int listener) {
    std::array<std::uint8_t, 512> chunk{};
    Clock::time_point next_tick = Clock::now() + tick_;
    std::vector<pollfd> polls;
    while (!g_stop) {
      if (g_reload) {
        g_reload = 0;
        if (auto config = ReadConfig(options_.config)) Load(*config);
      }
      Clock::time_point wake = next_tick;
      for (const auto& peer : peers_) {
        if (!peer->buf.empty() && gap_) wake = std::min(wake, peer->last_rx + *gap_);
      }
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
      polls.clear();
      for (const auto& peer : peers_) polls.push_back(pollfd{peer->fd, POLLIN, 0});
      if (listener >= 0) polls.push_back(pollfd{listener, POLLIN, 0});
      const int n = ::poll(polls.data(), polls.size(), static_cast<int>(std::max<long long>(ms, 0)));
      if (n < 0 && errno != EINTR) return Fail("poll");
      const auto now = Clock::now();
      if (now >= next_tick) {
        for (auto& s : slaves_) {
          if (s) s->Tick();
        }
        next_tick += tick_;
        if (next_tick < now) next_tick = now + tick_;
      }
      if (n > 0 && listener >= 0 && (polls.back().revents & POLLIN)) Accept(listener);
      // Every peer, also when the wait ended with nothing to read: that is when a frame the length
      // rules cannot end (a function not served) meets its silence.
      for (std::size_t i = 0; i < peers_.size(); ++i) {
        Peer& peer = *peers_[i];
        const short revents = polls[i].revents;
        if (revents & POLLIN) {
          const ssize_t r = ::read(peer.fd, chunk.data(), chunk.size());
          if ((r < 0 && errno != EAGAIN && errno != EINTR) || (r == 0 && (listener >= 0 || (revents & POLLHUP)))) {
            if (listener < 0) return Fail("read");
            Drop(peer);
            continue;
          }
          if (r > 0) {
            if (peer.buf.empty()) peer.frame_start = now;
            peer.buf.insert(peer.buf.end(), chunk.begin(), chunk.begin() + r);
            peer.last_rx = now;
            if (mbap_) {
              ConsumeMbap(peer);
            } else if (ascii_) {
              ConsumeAscii(peer);
            } else {
              Consume(peer);
            }
          }
        } else if (revents & (POLLHUP | POLLERR)) {
          if (listener < 0) return Fail("line hung up");
          Drop(peer);
          continue;
        }
        if (gap_ && !peer.buf.empty() && Clock::now() >= peer.last_rx + *gap_) {
          OnSilence(peer);
          peer.buf.clear();
        }
      }
      std::erase_if(peers_, [](const auto& p) { return p->fd < 0; });
    }
    for (auto& peer : peers_) {
      if (listener >= 0) Drop(*peer);
    }
    return 0;
  }

  void Accept(int listener) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (options_.verbose) std::fprintf(stderr, "%sconnection accepted\n", rtu::LocalTimestamp().c_str());
    peers_.push_back(std::make_unique<Peer>());
    peers_.back()->fd = fd;
  }

  void Drop(Peer& peer) {
    if (peer.fd < 0) return;
    if (options_.verbose) std::fprintf(stderr, "%sconnection closed\n", rtu::LocalTimestamp().c_str());
    ::close(peer.fd);
    peer.fd = -1;
  }

  int Fail(const char* what) {
    std::fprintf(stderr, "rtu-sim: %s: %s\n", what, std::strerror(errno));
    return 1;
  }

  void Log(const char* what, std::span<const std::uint8_t> bytes) {
    if (options_.verbose) std::fprintf(stderr, "%s%s %s\n", rtu::LocalTimestamp().c_str(), what, rtu::HexBytes(bytes).c_str());
  }

  // Handles every whole RTU frame at the front of the peer's buffer.
  void Consume(Peer& peer) {
    auto& buf = peer.buf;
    while (!buf.empty()) {
      const auto len = rtu::RequestLength(buf);
      if (!len || *len == 0 || buf.size() < *len) return;  // more bytes, or the silence, decide
      const std::vector<std::uint8_t> frame(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*len));
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*len));
      Log("rx", frame);
      auto request = rtu::DecodeRequest(frame);
      if (!request) {
        Log("dropped, bad frame:", frame);
        buf.clear();  // resynchronise on the next silence
        return;
      }
      Handle(peer, *request, frame.size(), peer.frame_start, std::nullopt);
    }
  }

  // Handles every whole Modbus TCP frame at the front of the peer's buffer: the MBAP header is
  // taken off and the unit id + PDU served as an RTU frame would be.
  void ConsumeMbap(Peer& peer) {
    auto& buf = peer.buf;
    while (buf.size() >= 7) {
      const std::size_t length = static_cast<std::size_t>((buf[4] << 8) | buf[5]);
      if (length < 2 || length > 254 || buf[2] != 0 || buf[3] != 0) {
        Log("dropped, bad mbap header:", buf);
        Drop(peer);  // the stream cannot be resynchronised
        return;
      }
      if (buf.size() < 6 + length) return;
      Log("rx", std::span(buf).first(6 + length));
      const auto transaction = static_cast<std::uint16_t>((buf[0] << 8) | buf[1]);
      std::vector<std::uint8_t> frame(buf.begin() + 6, buf.begin() + 6 + static_cast<std::ptrdiff_t>(length));
      buf.erase(buf.begin(), buf.begin() + 6 + static_cast<std::ptrdiff_t>(length));
      rtu::AppendCrc(frame);
      std::vector<std::uint8_t> out;
      // A function we do not serve (device identification, say) is refused whatever its length.
      if (frame.size() >= 4 && !rtu::IsSupported(frame[1])) {
        if (!slaves_[frame[0]]) continue;
        rtu::EncodeException(frame[0], frame[1], 1, out);
        Send(peer, out, frame.size(), Clock::now(), transaction);
        continue;
      }
      auto request = rtu::DecodeRequest(frame);
      if (!request) {
        Log("dropped, bad frame:", frame);
        continue;
      }
      Handle(peer, *request, frame.size(), peer.frame_start, transaction);
    }
  }

  // Over ASCII: the RTU answer `out` as its ASCII frame, with a wrong LRC when `corrupt` (the
  // bad_crc fault). Bytes that are no RTU frame (a garbage fault) stay as they are.
  void ToAscii(std::vector<std::uint8_t>& out, bool corrupt) {
    if (!ascii_ || out.size() < 4) return;
    const std::span<const std::uint8_t> body(out.data(), out.size() - 2);
    if (!corrupt && rtu::Crc16(body) != static_cast<std::uint16_t>(out[out.size() - 2] | (out.back() << 8))) return;
    std::vector<std::uint8_t> ascii;
    rtu::AsciiFraming::Encode(body, ascii);
    if (corrupt) ascii[ascii.size() - 3] = ascii[ascii.size() - 3] == '0' ? '1' : '0';  // the LRC's low digit
    out = std::move(ascii);
  }

  // Handles every whole ASCII frame (up to its LF) in the peer's buffer: decoded to slave id +
  // PDU and served as an RTU frame would be.
  void ConsumeAscii(Peer& peer) {
    auto& buf = peer.buf;
    for (;;) {
      const auto lf = std::find(buf.begin(), buf.end(), '\n');
      if (lf == buf.end()) {
        if (buf.size() > rtu::AsciiFraming::kMaxLength) buf.clear();  // no frame is that long
        return;
      }
      const std::vector<std::uint8_t> line(buf.begin(), lf + 1);
      buf.erase(buf.begin(), lf + 1);
      Log("rx", line);
      std::vector<std::uint8_t> frame;
      if (auto decoded = rtu::AsciiFraming::Decode(line, frame, "request"); !decoded) {
        Log(("dropped, " + decoded.error() + ":").c_str(), line);
        continue;
      }
      rtu::AppendCrc(frame);
      auto request = rtu::DecodeRequest(frame);
      if (!request || !rtu::IsSupported(request->Function)) {
        if (request && slaves_[request->SlaveId]) {
          std::vector<std::uint8_t> out;
          rtu::EncodeException(request->SlaveId, request->Function, 1, out);
          ToAscii(out, false);
          Send(peer, out, line.size(), Clock::now(), std::nullopt);
        } else {
          Log("dropped, bad frame:", line);
        }
        continue;
      }
      Handle(peer, *request, line.size(), peer.frame_start, std::nullopt);
    }
  }

  // An RTU frame cut short, or of a function we do not serve: answer illegal function when it is
  // a whole frame to one of our ids, otherwise drop it. An ASCII frame left without its end is
  // dropped.
  void OnSilence(Peer& peer) {
    const auto& buf = peer.buf;
    Log("rx (incomplete or unknown)", buf);
    if (ascii_ || buf.size() < 4) return;
    const std::size_t body = buf.size() - 2;
    std::vector<std::uint8_t> check(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(body));
    rtu::AppendCrc(check);
    if (check != buf || !slaves_[buf[0]] || rtu::IsSupported(buf[1])) return;
    std::vector<std::uint8_t> out;
    rtu::EncodeException(buf[0], buf[1], 1, out);
    Send(peer, out, buf.size(), Clock::now(), std::nullopt);
  }

  // `transaction`: the request's MBAP transaction id, for an answer over Modbus TCP.
  void Handle(Peer& peer, const rtu::Request& request, std::size_t request_length, Clock::time_point frame_start,
              std::optional<std::uint16_t> transaction) {
    if (g_silent) {
      Log("no answer (silenced)", {});
      return;
    }
    if (request.SlaveId == 0) {
      for (auto& s : slaves_) {
        if (s) s->ApplyBroadcast(request);
      }
      return;
    }
    auto& slave = slaves_[request.SlaveId];
    if (!slave) return;
    std::vector<std::uint8_t> out;
    const auto outcome = slave->Answer(request, out);
    if (outcome == rtusim::Slave::Outcome::kSilent) {
      Log("no answer (fault)", {});
      return;
    }
    if (transaction && outcome == rtusim::Slave::Outcome::kCorrupt) {
      // Modbus TCP has no CRC: its integrity fault is an answer to another transaction.
      *transaction = static_cast<std::uint16_t>(*transaction + 1);
    }
    ToAscii(out, outcome == rtusim::Slave::Outcome::kCorrupt);
    if (slave->DelayMs() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slave->DelayMs()));
    Send(peer, out, request_length, frame_start, transaction);
  }

  // Sends an RTU frame `out`; over Modbus TCP (`transaction` set) as MBAP header + unit id + PDU,
  // except the raw bytes of a garbage fault.
  void Send(Peer& peer, std::vector<std::uint8_t> out, std::size_t request_length, Clock::time_point frame_start,
            std::optional<std::uint16_t> transaction) {
    if (g_silent) return;
    if (transaction && out.size() >= 4) {
      std::vector<std::uint8_t> adu{static_cast<std::uint8_t>(*transaction >> 8),
                                    static_cast<std::uint8_t>(*transaction & 0xFF), 0, 0,
                                    static_cast<std::uint8_t>((out.size() - 2) >> 8),
                                    static_cast<std::uint8_t>((out.size() - 2) & 0xFF)};
      adu.insert(adu.end(), out.begin(), out.end() - 2);
      out = std::move(adu);
    }
    Log("tx", out);
    if (char_time_.count() == 0) {
      if (!WriteAll(peer.fd, out.data(), out.size())) std::fprintf(stderr, "rtu-sim: write: %s\n", std::strerror(errno));
      return;
    }
    // On a real line the request is on the wire for request_length characters and each answer
    // byte arrives one character time after the previous one.
    const Clock::time_point wire_end =
        frame_start + std::chrono::duration_cast<Clock::duration>(char_time_ * static_cast<long long>(request_length));
    const Clock::time_point start = std::max(Clock::now(), wire_end);
    // Byte i is due when its last bit is out. Each wake-up sends every byte that is due by then,
    // so a late wake-up (a busy machine) catches up at once instead of falling further behind.
    auto due = [&](std::size_t i) {
      return start + std::chrono::duration_cast<Clock::duration>(char_time_ * static_cast<long long>(i + 1));
    };
    std::size_t sent = 0;
    const auto fifo = static_cast<std::size_t>(options_.fifo);
    while (sent < out.size() && !g_stop) {
      std::size_t upto = std::min(out.size(), sent + fifo);
      SleepUntil(due(upto - 1));
      const Clock::time_point now = Clock::now();
      while (upto < out.size() && due(upto) <= now) ++upto;
      if (!WriteAll(peer.fd, out.data() + sent, upto - sent)) return;
      sent = upto;
    }
  }

  const Options& options_;
  bool mbap_ = false;
  bool ascii_ = false;
  std::optional<std::chrono::milliseconds> gap_;  // silence or pause that ends a frame cut short
  std::vector<std::unique_ptr<Peer>> peers_;
  std::array<std::unique_ptr<rtusim::Slave>, 256> slaves_;
  std::chrono::milliseconds tick_{1000};
  std::chrono::nanoseconds char_time_{0};
};

// A listening socket on 127.0.0.1:`port` (0: any free port), and the port it got.
int Listen(int port, int& bound) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  bound = ntohs(a.sin_port);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseArgs(argc, argv, options)) return 2;
  auto config = ReadConfig(options.config);
  if (!config) return 2;

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  struct sigaction hup {};
  hup.sa_handler = OnHangUp;
  ::sigaction(SIGHUP, &hup, nullptr);
  struct sigaction silence {};
  silence.sa_handler = OnSilence;
  ::sigaction(SIGUSR1, &silence, nullptr);
  ::sigaction(SIGUSR2, &silence, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // Precise pacing: wake-ups within microseconds, not the default 50.
  if (options.pace_baud > 0) ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);

  Simulator sim(*config, options);
  if (options.tcp_port >= 0) {
    int bound = 0;
    const int listener = Listen(options.tcp_port, bound);
    if (listener < 0) {
      std::fprintf(stderr, "rtu-sim: cannot listen on 127.0.0.1:%d: %s\n", options.tcp_port, std::strerror(errno));
      return 1;
    }
    std::printf("TCP 127.0.0.1:%d\n", bound);
    std::fflush(stdout);
    const int rc = sim.RunTcp(listener);
    ::close(listener);
    return rc;
  }

  int fd = -1;
  int held_slave = -1;
  rtu::SerialPort port;
  if (options.pty) {
    fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || ::grantpt(fd) != 0 || ::unlockpt(fd) != 0) {
      std::fprintf(stderr, "rtu-sim: cannot make a pseudo-terminal: %s\n", std::strerror(errno));
      return 1;
    }
    MakeRaw(fd);
    const std::string path = ::ptsname(fd);
    // Holding the other end open keeps the line up while the driver closes and reopens it; raw
    // mode there stops the line discipline from echoing our answers back to us.
    held_slave = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (held_slave >= 0) MakeRaw(held_slave);
    if (!options.link.empty()) {
      ::unlink(options.link.c_str());
      if (::symlink(path.c_str(), options.link.c_str()) != 0) {
        std::fprintf(stderr, "rtu-sim: cannot link %s: %s\n", options.link.c_str(), std::strerror(errno));
        return 1;
      }
    }
    std::printf("PTY %s\n", path.c_str());
    std::fflush(stdout);
  } else {
    rtu::SerialConfig sc;
    sc.Path = options.device;
    sc.BaudRate = options.line_baud;
    sc.Parity = options.parity;
    if (auto opened = port.Open(sc); !opened) {
      std::fprintf(stderr, "rtu-sim: %s\n", opened.error().c_str());
      return 1;
    }
    fd = port.fd();
  }

  const int rc = sim.RunLine(fd);
  if (options.pty) {
    if (!options.link.empty()) ::unlink(options.link.c_str());
    if (held_slave >= 0) ::close(held_slave);
    ::close(fd);
  }
  return rc;
}
