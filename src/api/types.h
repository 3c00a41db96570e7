#pragma once
// Records of the platform's REST interface that the client decodes itself. Everything else the
// platform sends passes through as JSON.

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace api {

// Reply of the token endpoint.
struct AuthToken {
  std::int64_t Expires = 0;  // "expires"
  std::string Token;         // "token"
};

// One latest value of one data point.
struct RealTimeData {
  std::string TagId;          // "tagId"
  std::string Uid;            // "uid"
  std::int64_t Time = 0;      // "time"
  boost::json::value Value;   // "value", any JSON value
};

struct Series {
  std::string Name;                                      // "name"
  std::vector<std::string> Columns;                      // "columns"
  std::vector<std::vector<boost::json::value>> Values;   // "values"
};

struct Results {
  std::vector<api::Series> Series;  // "series"
};

// Reply of a data query.
struct QueryData {
  std::vector<api::Results> Results;  // "results"
};

}  // namespace api
