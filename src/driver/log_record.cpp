#include "driver/log_record.h"

#include "json/writer.h"

#include <array>

namespace driver {

std::string LocalTimeText(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  std::array<char, 32> buf{};
  const std::size_t n = std::strftime(buf.data(), buf.size(), "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buf.data(), n);
}

utils::Result<std::string> WriteLogRecord(const json::Any& msg, const std::string* uid, std::time_t now) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("message");
  w.any(msg);
  w.key("time");
  w.string(LocalTimeText(now));
  if (uid) {
    w.key("uid");
    w.string(*uid);
  }
  w.end_object();
  if (!w.ok()) return utils::Err(w.error());
  return out;
}

}  // namespace driver
