// The frame trace's sink: blocks stamped as they come, held or written at once.
#include "rtu/trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <string>

namespace rtu {
namespace {

// What has reached `file` so far.
std::string Written(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) text.append(buf, n);
  std::fseek(file, 0, SEEK_END);
  return text;
}

using File = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

TEST(LineTrace, WritesEachBlockAtOnceUnlessHeld) {
  for (const bool hold : {false, true}) {
    SCOPED_TRACE(hold ? "held" : "not held");
    File file(std::tmpfile(), &std::fclose);
    ASSERT_TRUE(file);
    {
      TraceSink sink = LineTrace(file.get(), "connect: ", hold);
      sink("modbus: sending 01\nmodbus: received 02\n");
      EXPECT_EQ(Written(file.get()).empty(), hold);
      sink("modbus: sending 03\n");
      if (hold) {
        EXPECT_EQ(Written(file.get()), "");
        sink({});  // an empty block writes what is held
      }
      const std::string stamp = R"(connect: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
      EXPECT_TRUE(std::regex_match(Written(file.get()), std::regex(stamp + "modbus: sending 01\n" + stamp +
                                                                   "modbus: received 02\n" + stamp +
                                                                   "modbus: sending 03\n")))
          << Written(file.get());
      sink("modbus: sending 04\n");
    }
    // The last copy of the sink writes what it still holds.
    EXPECT_NE(Written(file.get()).find("modbus: sending 04\n"), std::string::npos);
  }
}

TEST(LineTrace, HeldBlocksGoOutOnceEightKilobytesWait) {
  File file(std::tmpfile(), &std::fclose);
  ASSERT_TRUE(file);
  TraceSink sink = LineTrace(file.get(), "", true);
  const std::string line = "modbus: received " + std::string(100, 'f') + "\n";
  std::size_t blocks = 0;
  while (Written(file.get()).empty() && blocks < 1000) {
    sink(line);
    ++blocks;
  }
  // About 140 bytes a stamped line: the 59th line passes 8 KB.
  EXPECT_GT(blocks, 50u);
  EXPECT_LT(blocks, 70u);
}

}  // namespace
}  // namespace rtu
