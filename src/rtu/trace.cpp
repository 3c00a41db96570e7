#include "rtu/trace.h"

#include <ctime>

namespace rtu {

std::string HexBytes(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 3);
  for (std::uint8_t b : bytes) {
    if (!s.empty()) s.push_back(' ');
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 0xF]);
  }
  return s;
}

std::string LocalTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

TraceSink LineTrace(std::FILE* out, std::string prefix) {
  return [out, prefix = std::move(prefix)](std::string_view line) {
    std::string text = prefix + LocalTimestamp();
    text.append(line);
    text.push_back('\n');
    // One fwrite per line keeps lines from concurrent lines whole.
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
  };
}

}  // namespace rtu
