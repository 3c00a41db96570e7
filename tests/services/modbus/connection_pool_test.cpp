/*
 * Tests the connection pool: CloseAll keeps closing after one close fails and leaves the pool
 * empty, and Add refuses a path it already holds.
 */
#include "services/modbus/connection_pool.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// Builds a handler whose config sets only the address, taken from the line path.
std::shared_ptr<services::ModbusHandler> Handler(const std::string& path) {
  services::ConnConfig config;
  config.Address = path;
  return std::make_shared<services::ModbusHandler>(config);
}

// A close that fails on one line must not leave the other lines open: each failure is reported
// and every handler leaves the pool.
TEST(ConnectionPool, CloseAllClosesEveryLinePastFailures) {
  // Each pass fails a different close (first, second or third call), so a failure is tried at
  // every position.
  for (int failing = 0; failing < 3; ++failing) {
    services::ConnectionPool pool;
    for (const char* path : {"/dev/a", "/dev/b", "/dev/c"}) {
      ASSERT_TRUE(pool.Add(path, Handler(path)));
    }
    int calls = 0;
    std::vector<std::string> failures;
    pool.CloseAll(
        [&](services::ModbusHandler&) -> utils::Status {
          // Only the call numbered `failing` returns an error, and calls++ counts every attempt.
          return calls++ == failing ? utils::Status(utils::Err("close refused")) : utils::Status();
        },
        [&](const std::string& path, const std::string& error) { failures.push_back(path + ": " + error); });
    EXPECT_EQ(calls, 3) << "failing close #" << failing;
    ASSERT_EQ(failures.size(), 1u) << "failing close #" << failing;
    EXPECT_NE(failures[0].find(": close refused"), std::string::npos);
    EXPECT_EQ(pool.Size(), 0u);
  }
}

TEST(ConnectionPool, AnOpenLineIsNeverReplaced) {
  services::ConnectionPool pool;
  auto first = Handler("/dev/a");
  EXPECT_TRUE(pool.Add("/dev/a", first));
  // Adding the same path again returns false, and Get still gives the first handler.
  EXPECT_FALSE(pool.Add("/dev/a", Handler("/dev/a")));
  EXPECT_EQ(pool.Get("/dev/a"), first);
  EXPECT_EQ(pool.Get("/dev/b"), nullptr);
}

}  // namespace
