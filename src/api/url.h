#pragma once
// The address of one REST request.

#include <string>
#include <utility>
#include <vector>

namespace api {

struct Url {
  std::string Scheme;  // "http"
  std::string Host;    // authority: "name:80" or "[::1]:8080"
  std::string Path;    // without a leading slash; a slash inside stays a separator
  std::string Query;   // already form-encoded, without "?"; empty: none

  // scheme "://" host "/" path ["?" query]; characters a path may not carry are percent-escaped.
  std::string String() const;
};

// Form-encodes `params` (key, value) with the keys in ascending order, space as "+".
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> params);

}  // namespace api
