/*
 * Maps the JSON of the REST interface onto the records of api/types.h and back. Each reader is
 * built once, as a function-local static, from field names bound to members, and nested readers
 * carry query replies down to their rows. The Decode functions apply a reader to text or to a
 * boost::json value. EncodeBody and EncodeJson turn a json::Any into outgoing text.
 */
#include "api/json_body.h"

#include "json/reader.h"
#include "json/writer.h"

namespace api {

namespace {

// Copies the node whole, so "value" may hold any JSON type.
utils::Status read_value(const json::Node& n, boost::json::value& out) {
  out = n.to_value();
  return {};
}

const json::ObjectReader<AuthToken>& auth_token_reader() {
  static const auto r = json::ObjectReader<AuthToken>()
                            .field("expires", &AuthToken::Expires)
                            .field("token", &AuthToken::Token);
  return r;
}

const json::ObjectReader<RealTimeData>& real_time_data_reader() {
  static const auto r =
      json::ObjectReader<RealTimeData>()
          .field("tagId", &RealTimeData::TagId)
          .field("uid", &RealTimeData::Uid)
          .field("time", &RealTimeData::Time)
          .custom("value", [](const json::Node& n, RealTimeData& d, json::Path&) { return read_value(n, d.Value); });
  return r;
}

// "values": rows of any JSON values.
utils::Status read_rows(const json::Node& n, Series& s, json::Path& path) {
  // Starts from an empty list; a null "values" leaves it empty, and any other non-array is an
  // error at the current path.
  s.Values.clear();
  if (n.is_null()) return {};
  if (n.kind() != json::Node::Kind::Array) return json::detail::kind_error(path, n, "array");
  for (std::size_t i = 0; i < n.items().size(); ++i) {
    const json::Node& row = n.items()[i];
    // The row slot is added before the row is checked, so a null row stays as an empty row and row
    // indexes match the input: [[1,2],null,[3]] gives three rows with the middle one empty.
    auto& out = s.Values.emplace_back();
    if (row.is_null()) continue;
    if (row.kind() != json::Node::Kind::Array) {
      // The row index is pushed only to place the error, then popped, so the caller's path is left
      // as it was.
      const std::size_t mark = path.push_index(i);
      auto err = json::detail::kind_error(path, row, "array");
      path.pop(mark);
      return err;
    }
    for (const auto& cell : row.items()) out.push_back(cell.to_value());
  }
  return {};
}

const json::ObjectReader<Series>& series_reader() {
  static const auto r = json::ObjectReader<Series>()
                            .field("name", &Series::Name)
                            .field("columns", &Series::Columns)
                            .custom("values", read_rows);
  return r;
}

const json::ObjectReader<Results>& results_reader() {
  // Query replies nest: results, then series, then rows read by read_rows.
  static const auto r = json::ObjectReader<Results>().field("series", &Results::Series, series_reader());
  return r;
}

const json::ObjectReader<QueryData>& query_data_reader() {
  static const auto r = json::ObjectReader<QueryData>().field("results", &QueryData::Results, results_reader());
  return r;
}

}  // namespace

utils::Result<std::string> EncodeBody(const json::Any& data) {
  // A string goes out unquoted, as it stands: "abc" is sent as abc.
  if (const auto* text = std::get_if<std::string>(&data)) return *text;
  return EncodeJson(data);
}

utils::Result<std::string> EncodeJson(const json::Any& value) {
  std::string out;
  json::Writer w(out);
  w.any(value);
  // A value the writer refuses, such as NaN, yields the writer's error and no text.
  if (!w.ok()) return utils::Err(w.error());
  return out;
}

utils::Status DecodeAuthToken(std::string_view text, AuthToken& out) {
  return auth_token_reader().decode(text, out);
}

utils::Status DecodeRealTimeData(const boost::json::value& v, std::vector<RealTimeData>& out) {
  // A fresh path, so error positions count from the top of `v`.
  json::Path path;
  return real_time_data_reader().read_list(json::Node::from_value(v), out, path);
}

utils::Status DecodeQueryData(const boost::json::value& v, QueryData& out) {
  return query_data_reader().read_value(v, out);
}

}  // namespace api
