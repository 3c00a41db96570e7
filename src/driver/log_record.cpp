/*
 * Writes platform log records as JSON objects with "message", "time" and, for a device, "uid", in
 * that fixed order. AppendLogRecord and AppendTextLogRecord share EndRecord for the members after
 * the message. WriteLogRecord wraps AppendLogRecord in a fresh string.
 */
#include "driver/log_record.h"

#include "json/writer.h"

#include <array>

namespace driver {
namespace {

std::size_t FormatLocalTime(std::time_t t, char* buf, std::size_t size) {
  std::tm local{};
  localtime_r(&t, &local);
  // strftime returns the count of characters written, or 0 when they do not fit the buffer.
  return std::strftime(buf, size, "%Y-%m-%d %H:%M:%S", &local);
}

// The local time text of `now`. Records come in bursts within one second: the text is made once per
// second and thread.
std::string_view Stamp(std::time_t now) {
  // -1 marks that no stamp exists yet, so a thread's first call formats.
  thread_local std::time_t stamped = -1;
  thread_local std::array<char, 32> stamp{};
  thread_local std::size_t stamp_size = 0;
  if (now != stamped) {
    stamp_size = FormatLocalTime(now, stamp.data(), stamp.size());
    stamped = now;
  }
  // The view points into this thread's storage; it changes when the same thread next asks for
  // another second.
  return {stamp.data(), stamp_size};
}

// The record's members after "message".
void EndRecord(json::Writer& w, const std::string* uid, std::time_t now) {
  w.key("time");
  w.string(Stamp(now));
  // A null uid leaves the member out, so the record carries only message and time.
  if (uid) {
    w.key("uid");
    w.string(*uid);
  }
  w.end_object();
}

}  // namespace

std::string LocalTimeText(std::time_t t) {
  std::array<char, 32> buf{};
  return std::string(buf.data(), FormatLocalTime(t, buf.data(), buf.size()));
}

utils::Status AppendLogRecord(std::string& out, const json::Any& msg, const std::string* uid, std::time_t now) {
  json::Writer w(out);
  w.begin_object();
  w.key("message");
  w.any(msg);
  EndRecord(w, uid, now);
  if (!w.ok()) return utils::Err(w.error());
  return {};
}

void AppendTextLogRecord(std::string& out, TextMessage message, const std::string* uid, std::time_t now) {
  json::Writer w(out);
  w.begin_object();
  w.key("message");
  // begin_string hands the callback an escaping output into `out`; end_string then closes the
  // text.
  message(w.begin_string());
  w.end_string();
  // There is no ok() check here, unlike AppendLogRecord.
  EndRecord(w, uid, now);
}

utils::Result<std::string> WriteLogRecord(const json::Any& msg, const std::string* uid, std::time_t now) {
  std::string out;
  if (auto written = AppendLogRecord(out, msg, uid, now); !written) return utils::Err(written.error());
  return out;
}

}  // namespace driver
