#include "rtu/trace.h"

#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <utility>

namespace rtu {
namespace {

std::size_t FormatTimestamp(std::time_t t, char (&buf)[32]) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
}

}  // namespace

void AppendHexBytes(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  if (bytes.empty()) return;
  // Sized once and filled in place: every exchange of a traced line comes here twice.
  const std::size_t from = out.size();
  out.resize(from + 3 * bytes.size() - 1, ' ');
  char* p = out.data() + from;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    p[3 * i] = kDigits[bytes[i] >> 4];
    p[3 * i + 1] = kDigits[bytes[i] & 0xF];
  }
}

std::string HexBytes(std::span<const std::uint8_t> bytes) {
  std::string s;
  s.reserve(bytes.size() * 3);
  AppendHexBytes(s, bytes);
  return s;
}

std::string LocalTimestamp() {
  char buf[32];
  return std::string(buf, FormatTimestamp(std::time(nullptr), buf));
}

namespace {

// The kept text of a holding sink; shared by the sink's copies, written out when the last goes.
class HeldTrace {
 public:
  HeldTrace(std::FILE* out, std::string prefix, bool hold) : out_(out), prefix_(std::move(prefix)), hold_(hold) {}
  ~HeldTrace() { WriteOut(); }
  HeldTrace(const HeldTrace&) = delete;
  HeldTrace& operator=(const HeldTrace&) = delete;

  void Take(std::string_view lines) {
    // Held under the lock while written, too: blocks leave in the order they came.
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (!lines.empty()) {
      if (text_.empty()) oldest_ = now;
      const std::time_t wall = std::time(nullptr);
      if (wall != stamped_) {
        stamp_size_ = FormatTimestamp(wall, stamp_);
        stamped_ = wall;
      }
      while (!lines.empty()) {
        const std::size_t end = lines.find('\n');
        text_ += prefix_;
        text_.append(stamp_, stamp_size_);
        text_ += lines.substr(0, end);
        text_ += '\n';
        if (end == std::string_view::npos) break;
        lines.remove_prefix(end + 1);
      }
      if (hold_ && text_.size() < kHeldBytes && now - oldest_ < kHeldTime) return;
    }
    WriteOutLocked();
  }

 private:
  static constexpr std::size_t kHeldBytes = 8192;
  static constexpr std::chrono::seconds kHeldTime{1};

  void WriteOut() {
    std::lock_guard lock(mu_);
    WriteOutLocked();
  }
  void WriteOutLocked() {
    if (text_.empty()) return;
    std::fwrite(text_.data(), 1, text_.size(), out_);
    std::fflush(out_);
    text_.clear();
  }

  std::FILE* const out_;
  const std::string prefix_;
  const bool hold_;
  std::mutex mu_;
  std::string text_;                                 // guarded by mu_: lines not written yet
  std::chrono::steady_clock::time_point oldest_{};   // guarded by mu_: when the first of them came
  std::time_t stamped_ = -1;                         // guarded by mu_: the second stamp_ shows
  char stamp_[32]{};
  std::size_t stamp_size_ = 0;
};

}  // namespace

TraceSink LineTrace(std::FILE* out, std::string prefix, bool hold) {
  auto held = std::make_shared<HeldTrace>(out, std::move(prefix), hold);
  return [held](std::string_view lines) { held->Take(lines); };
}

}  // namespace rtu
