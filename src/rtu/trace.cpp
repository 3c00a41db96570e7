#include "rtu/trace.h"

#include <ctime>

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
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(' ');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xF]);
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

TraceSink LineTrace(std::FILE* out, std::string prefix) {
  return [out, prefix = std::move(prefix)](std::string_view lines) {
    // Per calling thread: the text of the current second and the block's buffer, both reused.
    thread_local std::time_t stamped = -1;
    thread_local char stamp[32];
    thread_local std::size_t stamp_size = 0;
    thread_local std::string text;
    const std::time_t now = std::time(nullptr);
    if (now != stamped) {
      stamp_size = FormatTimestamp(now, stamp);
      stamped = now;
    }
    text.clear();
    while (!lines.empty()) {
      const std::size_t end = lines.find('\n');
      const std::string_view line = lines.substr(0, end);
      text += prefix;
      text.append(stamp, stamp_size);
      text += line;
      text += '\n';
      if (end == std::string_view::npos) break;
      lines.remove_prefix(end + 1);
    }
    // One write per block keeps blocks from concurrent lines whole.
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
  };
}

}  // namespace rtu
