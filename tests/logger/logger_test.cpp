/*
 * Checks the logger. ParseLevel maps level words without regard to case: panic and fatal give
 * critical, and unknown, empty or padded words give err. NewLogger applies the same level. An
 * application logger writes timestamped lines to stdout, and Process() writes to stderr at info
 * level.
 */
#include "logger/logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

TEST(LoggerTest, LevelWords) {
  struct Case {
    const char* word;
    spdlog::level::level_enum want;
  };
  const Case cases[] = {
      {"panic", spdlog::level::critical}, {"FATAL", spdlog::level::critical}, {"error", spdlog::level::err},
      {"warn", spdlog::level::warn},      {"Warning", spdlog::level::warn},   {"INFO", spdlog::level::info},
      {"Debug", spdlog::level::debug},    {"trace", spdlog::level::trace},    {"verbose", spdlog::level::err},
      {"", spdlog::level::err},           {" info", spdlog::level::err},
  };
  for (const auto& c : cases) {
    // NewLogger must end up at the same level as ParseLevel for every word.
    EXPECT_EQ(logger::ParseLevel(c.word), c.want) << "word \"" << c.word << "\"";
    EXPECT_EQ(logger::NewLogger(c.word)->level(), c.want) << "word \"" << c.word << "\"";
  }
}

TEST(LoggerTest, ApplicationLoggerWritesTimeLevelAndMessageToStdout) {
  auto log = logger::NewLogger("info");
  testing::internal::CaptureStdout();
  log->debug("hidden");
  log->info("保存数据,{}", 42);
  // Flushing before reading the capture makes sure the line has reached stdout.
  log->flush();
  const std::string out = testing::internal::GetCapturedStdout();
  // The whole output must be one line: a millisecond timestamp, the level in brackets and the
  // formatted message. The debug line was filtered out at info.
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[info\] 保存数据,42\n$)")))
      << out;
}

TEST(LoggerTest, ProcessLoggerWritesInfoToStderr) {
  testing::internal::CaptureStderr();
  // Process() is used without any setup, and its debug line must not appear.
  logger::Process().debug("hidden");
  logger::Process().info("项目ID: {}", "default");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[info] 项目ID: default"), std::string::npos) << err;
  EXPECT_EQ(err.find("hidden"), std::string::npos) << err;
}

}  // namespace
