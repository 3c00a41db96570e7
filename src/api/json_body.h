#pragma once
// JSON on the way in and out of the REST client.

#include "api/types.h"
#include "json/any.h"
#include "utils/result.h"

#include <boost/json/value.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace api {

// A request body: a text goes out as it stands, any other value as compact JSON. Fails (nothing is
// sent) for values JSON cannot carry (NaN, infinities).
utils::Result<std::string> EncodeBody(const json::Any& data);

// `value` as JSON text for a query parameter; fails as EncodeBody does.
utils::Result<std::string> EncodeJson(const json::Any& value);

utils::Status DecodeAuthToken(std::string_view text, AuthToken& out);
utils::Status DecodeRealTimeData(const boost::json::value& v, std::vector<RealTimeData>& out);
utils::Status DecodeQueryData(const boost::json::value& v, QueryData& out);

}  // namespace api
