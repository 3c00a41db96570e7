#include "api/url.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>

#include <algorithm>

namespace api {

namespace urls = boost::urls;

std::string Url::String() const {
  // Paths here carry no leading slash; set_path escapes what a path may not hold and keeps "/".
  try {
    urls::url u;
    u.set_scheme(Scheme);
    u.set_encoded_authority(Host);
    u.set_path("/" + Path);
    if (!Query.empty()) u.set_encoded_query(Query);
    return std::string(u.buffer());
  } catch (const std::exception&) {
    // A host that is no valid authority: write it as given, still escaping the path, and let the
    // HTTP client report the address as bad.
    urls::url p;
    p.set_path("/" + Path);
    std::string out = Scheme + "://" + Host + std::string(p.encoded_path());
    if (!Query.empty()) out += "?" + Query;
    return out;
  }
}

std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> params) {
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  urls::encoding_opts opts;
  opts.space_as_plus = true;
  std::string out;
  for (const auto& [key, value] : params) {
    if (!out.empty()) out += '&';
    out += urls::encode(key, urls::unreserved_chars, opts);
    out += '=';
    out += urls::encode(value, urls::unreserved_chars, opts);
  }
  return out;
}

}  // namespace api
