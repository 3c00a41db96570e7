// Which proxy a connection to the platform takes (REST and control channel alike): the variable by
// scheme, NO_PROXY's entries, and this machine itself never through a proxy.

#include "conn/proxy/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// Builds a lookup over a fixed map instead of the process environment, so each case sees only the
// variables it names; an absent name gives nullopt.
proxy::EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& n) -> std::optional<std::string> {
    auto it = vars.find(n);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// "" = direct.
std::string Chosen(const proxy::EnvLookup& env, bool secure, const char* host, const char* port) {
  auto p = proxy::ProxyFor(secure, host, port, env);
  EXPECT_TRUE(p) << host << ": " << p.error();
  // An error fails the check above; a held but null proxy means a direct connection and comes back
  // as "", otherwise the proxy's Shown text.
  return p && *p ? (*p)->Shown() : "";
}

TEST(ProxyFor, ChoosesByScheme_HonoursNoProxy_AndNeverTakesLoopback) {
  const auto env = Env({
      {"HTTP_PROXY", "plain.proxy:3128"},
      {"https_proxy", "http://secure.proxy"},
      {"NO_PROXY", "internal.example, .corp, 10.0.0.0/8, [fd00::1], 192.168.1.5:8443"},
  });
  const struct {
    bool secure;
    const char* host;
    const char* port;
    const char* proxy;  // "" = direct
  } cases[] = {
      {false, "platform.example", "80", "plain.proxy:3128"},
      {true, "platform.example", "443", "secure.proxy:80"},
      // NO_PROXY: a name and every name below it, with or without the leading dot.
      {false, "internal.example", "80", ""},
      {false, "a.b.internal.example", "80", ""},
      {false, "INTERNAL.example", "80", ""},
      {false, "notinternal.example", "80", "plain.proxy:3128"},
      {false, "host.corp", "80", ""},
      {false, "corp", "80", ""},
      // Networks, addresses and ports.
      {false, "10.20.30.40", "80", ""},
      {false, "11.0.0.1", "80", "plain.proxy:3128"},
      {false, "fd00::1", "80", ""},
      {false, "fd00::2", "80", "plain.proxy:3128"},
      {true, "192.168.1.5", "8443", ""},
      {true, "192.168.1.5", "443", "secure.proxy:80"},
      // This machine, whatever NO_PROXY says.
      {false, "localhost", "80", ""},
      {true, "LocalHost", "443", ""},
      {false, "gw.localhost", "80", ""},
      {false, "127.0.0.1", "80", ""},
      {true, "127.8.9.10", "443", ""},
      {false, "::1", "80", ""},
      {false, "::ffff:127.0.0.1", "80", ""},
      {false, "128.0.0.1", "80", "plain.proxy:3128"},
      {false, "localhost.example", "80", "plain.proxy:3128"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Chosen(env, c.secure, c.host, c.port), c.proxy) << c.host << ":" << c.port;
  }
}

// The upper-case variable wins when it is set and not blank, and HTTPS_PROXY is not read for a
// plain connection. NO_PROXY likewise hides no_proxy: with other.example in it the host still goes
// through p:1, and an entry for port 8080 does not exempt port 80.
TEST(ProxyFor, VariablesByCaseAndEmptiness) {
  const struct {
    std::map<std::string, std::string> vars;
    const char* proxy;
  } cases[] = {
      {{}, ""},
      {{{"http_proxy", "lower:1"}}, "lower:1"},
      {{{"HTTP_PROXY", "upper:1"}, {"http_proxy", "lower:1"}}, "upper:1"},
      {{{"HTTP_PROXY", " "}, {"http_proxy", "lower:1"}}, "lower:1"},  // empty counts as unset
      {{{"HTTPS_PROXY", "secure:1"}}, ""},                           // the other scheme's variable
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "*"}}, ""},
      {{{"HTTP_PROXY", "p:1"}, {"no_proxy", "platform.example"}}, ""},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "other.example"}, {"no_proxy", "platform.example"}}, "p:1"},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "platform.example:8080"}}, "p:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Chosen(Env(c.vars), false, "platform.example", "80"), c.proxy) << testing::PrintToString(c.vars);
  }
}

// The percent escapes in the user and password are decoded (%40 to @, %3A to :), the Basic header
// is built from the decoded pair, and Shown leaves both out.
TEST(ProxyFor, CredentialsAreKeptApartAndNeverShown) {
  auto p = proxy::ProxyFor(false, "platform.example", "80", Env({{"HTTP_PROXY", "http://us%40r:pa%3Ass@p:3128"}}));
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->user, "us@r");
  EXPECT_EQ((*p)->password, "pa:ss");
  EXPECT_EQ((*p)->authorization, "Basic dXNAcjpwYTpzcw==");
  EXPECT_EQ((*p)->Shown(), "p:3128");

  // A socks5 scheme and a URL with no host are refused, and the error text must not carry the
  // password.
  for (const char* bad : {"socks5://u:secretpw@p:1080", "http://u:secretpw@"}) {
    auto refused = proxy::ProxyFor(false, "h", "80", Env({{"HTTP_PROXY", bad}}));
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().find("secretpw"), std::string::npos) << refused.error();
  }
}

}  // namespace
