#pragma once
// Proxy variables set for one test and restored after it: every one of the usual names is cleared
// first, so the test sees exactly the variables it gives.

#include <cstdlib>
#include <map>
#include <string>

namespace testsupport {

class ScopedProxyEnv {
 public:
  explicit ScopedProxyEnv(const std::map<std::string, std::string>& vars) {
    for (const char* name : kNames) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~ScopedProxyEnv() {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ScopedProxyEnv(const ScopedProxyEnv&) = delete;
  ScopedProxyEnv& operator=(const ScopedProxyEnv&) = delete;

 private:
  static constexpr const char* kNames[] = {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY",
                                           "http_proxy", "https_proxy", "no_proxy", "all_proxy"};
  std::map<std::string, std::string> saved_;
};

}  // namespace testsupport
