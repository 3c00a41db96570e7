// Broker lists as the settings give them.

#include "utils/host_list.h"

#include <gtest/gtest.h>

namespace {

using utils::HostPort;

// Each case maps a settings string to the expected nodes under a default port of 1883. Whitespace
// around entries is trimmed, brackets are stripped from IPv6 hosts, and an entry without a port
// takes the default.
TEST(HostList, Forms) {
  struct Case {
    const char* text;
    std::vector<HostPort> nodes;
  };
  const Case cases[] = {
      {"broker", {{"broker", 1883}}},
      {"10.0.0.5:8883", {{"10.0.0.5", 8883}}},
      {"a,b:1884, c ", {{"a", 1883}, {"b", 1884}, {"c", 1883}}},
      {" n1.example.com:1\t", {{"n1.example.com", 1}}},
      {"[::1]:2883,[fe80::1%eth0]", {{"::1", 2883}, {"fe80::1%eth0", 1883}}},
      {"::1", {{"::1", 1883}}},  // a bare IPv6 address keeps the default port
      {"[::ffff:127.0.0.1]:65535", {{"::ffff:127.0.0.1", 65535}}},
  };
  for (const Case& c : cases) {
    auto parsed = utils::ParseHostList(c.text, 1883);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.nodes) << c.text;
  }
}

// Each input must fail with exactly the expected text. Empty entries are reported by their 1-based
// position, so "a, " reports entry 2; every other error quotes the entry as written, followed by
// the reason.
TEST(HostList, ErrorsNameTheEntry) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "第1个条目为空"},
      {"a,,b", "第2个条目为空"},
      {"a, ", "第2个条目为空"},
      {"a:0", "条目 \"a:0\" 无效,端口应为 1-65535 的整数"},
      {"a:65536", "条目 \"a:65536\" 无效,端口应为 1-65535 的整数"},
      {"a:", "条目 \"a:\" 无效,端口应为 1-65535 的整数"},
      {"a:80x", "条目 \"a:80x\" 无效,端口应为 1-65535 的整数"},
      {"b, a b:1", "条目 \"a b:1\" 无效,不是主机名或地址"},
      {"a : 1", "条目 \"a : 1\" 无效,不是主机名或地址"},
      {":1883", "条目 \":1883\" 无效,不是主机名或地址"},
      {"[::1", "条目 \"[::1\" 无效,缺少 ]"},
      {"[::1]1883", "条目 \"[::1]1883\" 无效,] 后应为 :端口"},
      {"[broker]:1", "条目 \"[broker]:1\" 无效,不是主机名或地址"},
      {"mqtt://a:1", "条目 \"mqtt://a:1\" 无效,不是主机名或地址"},
  };
  for (const auto& [text, error] : cases) {
    auto parsed = utils::ParseHostList(text, 1883);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), error) << text;
  }
}

// The IPv6 host is bracketed in Text so its colons stay apart from the port separator; a plain
// name is not.
TEST(HostList, TextBracketsIpv6) {
  EXPECT_EQ((HostPort{"::1", 1883}).Text(), "[::1]:1883");
  EXPECT_EQ((HostPort{"broker", 5672}).Text(), "broker:5672");
}

}  // namespace
