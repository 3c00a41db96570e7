/*
 * Checks the JSON log record writer: WriteLogRecord builds one record from a message, an optional
 * uid pointer and a time, AppendLogRecord writes one into a caller's buffer, and LocalTimeText
 * formats seconds as local wall-clock text. Times come from morning(), built through mktime so the
 * expected text holds in any time zone; only the last test sets TZ itself, and it restores the old
 * value.
 */
#include "driver/log_record.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

namespace {

// 2021-03-07 09:05:03 in the process's local time zone.
std::time_t morning() {
  std::tm t{};
  // tm_mon counts from 0, so 2 is the third month; tm_isdst -1 lets mktime decide on daylight
  // saving.
  t.tm_year = 2021 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 3;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

TEST(LogRecordTest, Records) {
  const std::string dev1 = "dev1";
  const std::string empty;
  struct Case {
    const char* name;
    json::Any msg;
    // A null pointer omits the uid member, while a pointer to an empty string keeps it as "".
    const std::string* uid;
    const char* want;
  };
  const Case cases[] = {
      {"text about a device", std::string("读取失败"), &dev1,
       R"({"message":"读取失败","time":"2021-03-07 09:05:03","uid":"dev1"})"},
      {"empty uid kept", std::string("x"), &empty, R"({"message":"x","time":"2021-03-07 09:05:03","uid":""})"},
      {"structured message nested, keys sorted", json::Any(boost::json::parse(R"({"b":1,"a":[true]})")), &dev1,
       R"({"message":{"a":[true],"b":1},"time":"2021-03-07 09:05:03","uid":"dev1"})"},
      {"no uid", 12.5, nullptr, R"({"message":12.5,"time":"2021-03-07 09:05:03"})"},
      {"null message", json::Any{}, nullptr, R"({"message":null,"time":"2021-03-07 09:05:03"})"},
  };
  for (const auto& c : cases) {
    auto got = driver::WriteLogRecord(c.msg, c.uid, morning());
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // NaN has no JSON form, so the record fails instead of being written.
  EXPECT_FALSE(driver::WriteLogRecord(std::nan(""), &dev1, morning()).ok());
}

// A reused buffer gets each record whole, with its own second, whatever came before.
TEST(LogRecordTest, AppendedRecordsCarryTheirOwnTime) {
  const std::string dev1 = "dev1";
  std::string buffer = "stale";
  for (const int later : {0, 1, 1, 0, 61}) {
    // Cleared each round, so the expected text must equal the whole buffer, with nothing from the
    // previous record left.
    buffer.clear();
    ASSERT_TRUE(driver::AppendLogRecord(buffer, std::string("x"), &dev1, morning() + later).ok());
    EXPECT_EQ(buffer, R"({"message":"x","time":")" + driver::LocalTimeText(morning() + later) + R"(","uid":"dev1"})");
  }
  // 61 s after 09:05:03 rolls the minute over to 09:06:04.
  EXPECT_EQ(driver::LocalTimeText(morning() + 61), "2021-03-07 09:06:04");
}

TEST(LogRecordTest, TimeIsLocalWallClock) {
  const char* saved = std::getenv("TZ");
  const std::string restore = saved ? saved : "";
  // TZ is changed and tzset called so that local time follows it; the old value is restored at the
  // end so later tests keep their own zone.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  EXPECT_EQ(driver::LocalTimeText(1615079103), "2021-03-07 09:05:03");  // 01:05:03 UTC
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(driver::LocalTimeText(1615079103), "2021-03-07 01:05:03");
  if (saved) {
    setenv("TZ", restore.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
