#pragma once
// Headless Chromium for tests, driven over its DevTools pipe (--remote-debugging-pipe: requests on
// descriptor 3, answers and events on descriptor 4, each message ending with a NUL byte). One page;
// scripts evaluated in it see the page as it is now, without reloading it.

#include "utils/result.h"

#include <boost/json.hpp>

#include <chrono>
#include <string>

#include <sys/types.h>

namespace testsupport {

class Browser {
 public:
  // The chromium program on PATH, or empty when it is not installed.
  static std::string Program();

  // Starts chromium with a fresh profile under `profileDir` and a window of 1280x900.
  explicit Browser(const std::string& profileDir);
  ~Browser();  // ends chromium and its process group
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Opens `url` in a new page and attaches to it.
  utils::Status Open(const std::string& url);
  // The value of `expression` evaluated in the page (promises awaited), as JSON.
  utils::Result<boost::json::value> Evaluate(const std::string& expression);
  // A PNG picture of the page, written to `path`.
  utils::Status Screenshot(const std::string& path);

 private:
  utils::Result<boost::json::object> call(const std::string& method, boost::json::object params);

  pid_t pid_ = -1;
  int to_ = -1;    // our end of chromium's descriptor 3
  int from_ = -1;  // our end of chromium's descriptor 4
  std::string pending_;
  std::string session_;
  std::int64_t next_id_ = 1;
};

}  // namespace testsupport
