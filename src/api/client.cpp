/*
 * Builds each REST operation of the client from a path on the gateway plus one of the five generic
 * requests that the concrete client implements. address joins a path and an already encoded query
 * to the client's own protocol and host. find_query turns a JSON query into the `query` parameter
 * and issues a GET. The typed data reads then decode the reply into RealTimeData or QueryData. The
 * record families share one macro that gives six operations per collection, and the warning
 * operations add an archive flag to every query string; no state is kept here.
 */
#include "api/client.h"

#include "api/http_client.h"
#include "api/json_body.h"

#include <utility>

namespace api {

namespace {

// Text form of a boolean as placed in a query string: the words true and false, never 1 or 0.
const char* flag_text(bool b) { return b ? "true" : "false"; }

}  // namespace

// Every operation's URL starts here. Protocol and authority come from the virtual getters, so the
// subclass decides scheme and host, and `query` must already be encoded because it is stored as
// given.
Url Client::address(std::string path, std::string query) const {
  return Url{Protocol(), Host(), std::move(path), std::move(query)};
}

std::unique_ptr<Client> NewClient(std::string protocol, std::string host, std::int64_t port, std::string ak,
                                  std::string sk, tls::Options tlsOptions) {
  // Any host containing a colon is taken for an IPv6 literal and bracketed. Host ::1 with port
  // 8080 gives [::1]:8080, and host gateway with port 443 gives gateway:443. A host that already
  // carries brackets gets a second pair, since only the colon is tested.
  std::string authority = host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(port)
                                                               : host + ":" + std::to_string(port);
  // The concrete client holds the token and the shared connections, and nothing is contacted until
  // the first request.
  return std::make_unique<HttpClient>(std::move(protocol), std::move(authority), std::move(ak), std::move(sk),
                                      std::move(tlsOptions));
}

// ---- data and commands

namespace {

// GET `path`?query=<JSON of query> (plus any `extra` keys) into `result`.
utils::Status find_query(Client& c, Url url, const json::Any& query,
                         std::vector<std::pair<std::string, std::string>> extra, boost::json::value* result) {
  // Fails before any request when the query cannot be encoded, returning the encoder's error.
  // Otherwise the JSON text becomes the query parameter, added after the caller's extra pairs, and
  // the encoded result replaces whatever query the URL held.
  auto text = EncodeJson(query);
  if (!text) return utils::Err(text.error());
  extra.emplace_back("query", std::move(*text));
  url.Query = EncodeQuery(std::move(extra));
  return c.Get(url, result);
}

}  // namespace

utils::Result<std::vector<RealTimeData>> Client::GetLatest(const json::Any& query) {
  boost::json::value reply;
  // Reads the latest values by GET with the query in the URL. A failed request or a reply that
  // does not decode is returned as the error, and `out` is returned only after a successful
  // decode.
  if (auto s = find_query(*this, address("core/data/latest"), query, {}, &reply); !s) return utils::Err(s.error());
  std::vector<RealTimeData> out;
  // `reply` is filled only when the body is JSON with a success status, so any other reply reaches
  // DecodeRealTimeData as a null value.
  if (auto s = DecodeRealTimeData(reply, out); !s) return utils::Err(s.error());
  return out;
}

utils::Result<std::vector<RealTimeData>> Client::PostLatest(const json::Any& query) {
  boost::json::value reply;
  // Same path and decoding as GetLatest, but the query travels as the POST body rather than in the
  // URL.
  if (auto s = Post(address("core/data/latest"), query, &reply); !s) return utils::Err(s.error());
  std::vector<RealTimeData> out;
  if (auto s = DecodeRealTimeData(reply, out); !s) return utils::Err(s.error());
  return out;
}

// Query results as QueryData; GetQuery and PostQuery differ only in the way GetLatest and
// PostLatest do.
utils::Result<QueryData> Client::GetQuery(const json::Any& query) {
  boost::json::value reply;
  if (auto s = find_query(*this, address("core/data/query"), query, {}, &reply); !s) return utils::Err(s.error());
  QueryData out;
  if (auto s = DecodeQueryData(reply, out); !s) return utils::Err(s.error());
  return out;
}

utils::Result<QueryData> Client::PostQuery(const json::Any& query) {
  boost::json::value reply;
  if (auto s = Post(address("core/data/query"), query, &reply); !s) return utils::Err(s.error());
  QueryData out;
  if (auto s = DecodeQueryData(reply, out); !s) return utils::Err(s.error());
  return out;
}

utils::Status Client::ChangeCommand(const std::string& id, const json::Any& data, boost::json::value* result) {
  // Sends a command to the driver with this id, which is joined into the path as given.
  return Post(address("driver/driver/" + id + "/command"), data, result);
}

// ---- extension tables

utils::Status Client::FindExtQuery(const std::string& tableName, const json::Any& query, boost::json::value* result) {
  // Extension tables put the table name as a path segment under core/ext, and their query goes
  // through find_query just like the fixed collections.
  return find_query(*this, address("core/ext/" + tableName), query, {}, result);
}
utils::Status Client::FindExtById(const std::string& tableName, const std::string& id, boost::json::value* result) {
  return Get(address("core/ext/" + tableName + "/" + id), result);
}
utils::Status Client::SaveExt(const std::string& tableName, const json::Any& data, boost::json::value* result) {
  return Post(address("core/ext/" + tableName), data, result);
}
utils::Status Client::SaveManyExt(const std::string& tableName, const json::Any& data, boost::json::value* result) {
  // Bulk save posts `data` to the table's many sub-path.
  return Post(address("core/ext/" + tableName + "/many"), data, result);
}
utils::Status Client::DelExtById(const std::string& tableName, const std::string& id, boost::json::value* result) {
  return Delete(address("core/ext/" + tableName + "/" + id), result);
}
utils::Status Client::UpdateExtById(const std::string& tableName, const std::string& id, const json::Any& data,
                                    boost::json::value* result) {
  return Patch(address("core/ext/" + tableName + "/" + id), data, result);
}
utils::Status Client::ReplaceExtById(const std::string& tableName, const std::string& id, const json::Any& data,
                                     boost::json::value* result) {
  return Put(address("core/ext/" + tableName + "/" + id), data, result);
}

// ---- record families: collection path C, item path C/id

#define MRD_API_FAMILY(Word, collection)                                                                  \
  utils::Status Client::Find##Word##Query(const json::Any& query, boost::json::value* result) {           \
    return find_query(*this, address(collection), query, {}, result);                                    \
  }                                                                                                       \
  utils::Status Client::Find##Word##ById(const std::string& id, boost::json::value* result) {             \
    return Get(address(std::string(collection) + "/" + id), result);                                     \
  }                                                                                                       \
  utils::Status Client::Save##Word(const json::Any& data, boost::json::value* result) {                   \
    return Post(address(collection), data, result);                                                       \
  }                                                                                                       \
  utils::Status Client::Del##Word##ById(const std::string& id, boost::json::value* result) {              \
    return Delete(address(std::string(collection) + "/" + id), result);                                  \
  }                                                                                                       \
  utils::Status Client::Update##Word##ById(const std::string& id, const json::Any& data,                  \
                                           boost::json::value* result) {                                  \
    return Patch(address(std::string(collection) + "/" + id), data, result);                             \
  }                                                                                                       \
  utils::Status Client::Replace##Word##ById(const std::string& id, const json::Any& data,                 \
                                            boost::json::value* result) {                                 \
    return Put(address(std::string(collection) + "/" + id), data, result);                               \
  }

MRD_API_FAMILY(Event, "event/event")
MRD_API_FAMILY(Handler, "event/eventHandler")
MRD_API_FAMILY(Model, "core/model")
MRD_API_FAMILY(Node, "core/node")
MRD_API_FAMILY(Setting, "core/setting")
MRD_API_FAMILY(Table, "core/table")
MRD_API_FAMILY(User, "core/user")

#undef MRD_API_FAMILY

// ---- warnings: the archive switch rides in the query

namespace {

// Path shared by every warning operation.
const char* kWarn = "warning/warning";

// Query string holding only the archive flag, for the warning operations that send no query of
// their own.
std::string archive_query(bool archive) { return EncodeQuery({{"archive", flag_text(archive)}}); }

}  // namespace

utils::Status Client::FindWarnQuery(bool archive, const json::Any& query, boost::json::value* result) {
  // Here archive is passed as an extra pair, so it is sent next to the encoded query rather than
  // replacing it.
  return find_query(*this, address(kWarn), query, {{"archive", flag_text(archive)}}, result);
}
utils::Status Client::FindWarnById(const std::string& id, bool archive, boost::json::value* result) {
  // The item, save, delete, update and replace forms put the archive flag alone in the query
  // string, so every warning request states archive explicitly.
  return Get(address(std::string(kWarn) + "/" + id, archive_query(archive)), result);
}
utils::Status Client::SaveWarn(const json::Any& data, bool archive, boost::json::value* result) {
  return Post(address(kWarn, archive_query(archive)), data, result);
}
utils::Status Client::DelWarnById(const std::string& id, bool archive, boost::json::value* result) {
  return Delete(address(std::string(kWarn) + "/" + id, archive_query(archive)), result);
}
utils::Status Client::UpdateWarnById(const std::string& id, bool archive, const json::Any& data,
                                     boost::json::value* result) {
  return Patch(address(std::string(kWarn) + "/" + id, archive_query(archive)), data, result);
}
utils::Status Client::ReplaceWarnById(const std::string& id, bool archive, const json::Any& data,
                                      boost::json::value* result) {
  return Put(address(std::string(kWarn) + "/" + id, archive_query(archive)), data, result);
}

}  // namespace api
