#pragma once
// Client of the platform's REST interface: an access token fetched and refreshed on demand, five
// generic requests (Get, Post, Delete, Put, Patch) and the resource operations built on them.
//
// Request bodies (`data`) are json::Any: a std::string is sent as it stands, any other value is
// encoded as JSON. Reply targets (`result`) may be null when the caller does not want the body; a
// reply carrying a JSON body is decoded into it on success.
//
// The client is shared by all tasks; every operation may be called concurrently.

#include "api/types.h"
#include "api/url.h"
#include "conn/tls/tls_options.h"
#include "json/any.h"
#include "utils/result.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace api {

class Client {
 public:
  virtual ~Client() = default;

  virtual std::string Protocol() const = 0;
  // Host and port joined as one authority.
  virtual std::string Host() const = 0;
  virtual std::string AK() const = 0;
  virtual std::string SK() const = 0;

  // Generic requests: token check first, then one request; status 200..204 is success, any other
  // status an error whose text is the trimmed reply body.
  virtual utils::Status Get(const Url& url, boost::json::value* result) = 0;
  virtual utils::Status Post(const Url& url, const json::Any& data, boost::json::value* result) = 0;
  virtual utils::Status Delete(const Url& url, boost::json::value* result) = 0;
  virtual utils::Status Put(const Url& url, const json::Any& data, boost::json::value* result) = 0;
  virtual utils::Status Patch(const Url& url, const json::Any& data, boost::json::value* result) = 0;

  // The driver configuration document as raw bytes; no token, no Authorization header. Any status
  // but 200 gives "请求状态:%d,响应:%s".
  virtual utils::Result<std::string> DriverConfig(const std::string& driverId,
                                                  const std::string& serviceId) = 0;

  // ---- data and commands
  utils::Result<std::vector<RealTimeData>> GetLatest(const json::Any& query);
  utils::Result<std::vector<RealTimeData>> PostLatest(const json::Any& query);
  utils::Result<QueryData> GetQuery(const json::Any& query);
  utils::Result<QueryData> PostQuery(const json::Any& query);
  utils::Status ChangeCommand(const std::string& id, const json::Any& data, boost::json::value* result);

  // ---- extension tables: the table name comes first
  utils::Status FindExtQuery(const std::string& tableName, const json::Any& query, boost::json::value* result);
  utils::Status FindExtById(const std::string& tableName, const std::string& id, boost::json::value* result);
  utils::Status SaveExt(const std::string& tableName, const json::Any& data, boost::json::value* result);
  utils::Status SaveManyExt(const std::string& tableName, const json::Any& data, boost::json::value* result);
  utils::Status DelExtById(const std::string& tableName, const std::string& id, boost::json::value* result);
  utils::Status UpdateExtById(const std::string& tableName, const std::string& id, const json::Any& data,
                              boost::json::value* result);
  utils::Status ReplaceExtById(const std::string& tableName, const std::string& id, const json::Any& data,
                               boost::json::value* result);

  // ---- record families
  utils::Status FindEventQuery(const json::Any& query, boost::json::value* result);
  utils::Status FindEventById(const std::string& id, boost::json::value* result);
  utils::Status SaveEvent(const json::Any& data, boost::json::value* result);
  utils::Status DelEventById(const std::string& id, boost::json::value* result);
  utils::Status UpdateEventById(const std::string& id, const json::Any& data, boost::json::value* result);
  utils::Status ReplaceEventById(const std::string& id, const json::Any& data, boost::json::value* result);

  utils::Status FindHandlerQuery(const json::Any& query, boost::json::value* result);
  utils::Status FindHandlerById(const std::string& id, boost::json::value* result);
  utils::Status SaveHandler(const json::Any& data, boost::json::value* result);
  utils::Status DelHandlerById(const std::string& id, boost::json::value* result);
  utils::Status UpdateHandlerById(const std::string& id, const json::Any& data, boost::json::value* result);
  utils::Status ReplaceHandlerById(const std::string& id, const json::Any& data, boost::json::value* result);

  utils::Status FindModelQuery(const json::Any& query, boost::json::value* result);
  utils::Status FindModelById(const std::string& id, boost::json::value* result);
  utils::Status SaveModel(const json::Any& data, boost::json::value* result);
  utils::Status DelModelById(const std::string& id, boost::json::value* result);
  utils::Status UpdateModelById(const std::string& id, const json::Any& data, boost::json::value* result);
  utils::Status ReplaceModelById(const std::string& id, const json::Any& data, boost::json::value* result);

  utils::Status FindNodeQuery(const json::Any& query, boost::json::value* result);
  utils::Status FindNodeById(const std::string& id, boost::json::value* result);
  utils::Status SaveNode(const json::Any& data, boost::json::value* result);
  utils::Status DelNodeById(const std::string& id, boost::json::value* result);
  utils::Status UpdateNodeById(const std::string& id, const json::Any& data, boost::json::value* result);
  utils::Status ReplaceNodeById(const std::string& id, const json::Any& data, boost::json::value* result);

  utils::Status FindSettingQuery(const json::Any& query, boost::json::value* result);
  utils::Status FindSettingById(const std::string& id, boost::json::value* result);
  utils::Status SaveSetting(const json::Any& data, boost::json::value* result);
  utils::Status DelSettingById(const std::string& id, boost::json::value* result);
  utils::Status UpdateSettingById(const std::string& id, const json::Any& data, boost::json::value* result);
  utils::Status ReplaceSettingById(const std::string& id, const json::Any& data, boost::json::value* result);

  utils::Status FindTableQuery(const json::Any& query, boost::json::value* result);
  utils::Status FindTableById(const std::string& id, boost::json::value* result);
  utils::Status SaveTable(const json::Any& data, boost::json::value* result);
  utils::Status DelTableById(const std::string& id, boost::json::value* result);
  utils::Status UpdateTableById(const std::string& id, const json::Any& data, boost::json::value* result);
  utils::Status ReplaceTableById(const std::string& id, const json::Any& data, boost::json::value* result);

  utils::Status FindUserQuery(const json::Any& query, boost::json::value* result);
  utils::Status FindUserById(const std::string& id, boost::json::value* result);
  utils::Status SaveUser(const json::Any& data, boost::json::value* result);
  utils::Status DelUserById(const std::string& id, boost::json::value* result);
  utils::Status UpdateUserById(const std::string& id, const json::Any& data, boost::json::value* result);
  utils::Status ReplaceUserById(const std::string& id, const json::Any& data, boost::json::value* result);

  // ---- warnings: every operation carries the archive switch
  utils::Status FindWarnQuery(bool archive, const json::Any& query, boost::json::value* result);
  utils::Status FindWarnById(const std::string& id, bool archive, boost::json::value* result);
  utils::Status SaveWarn(const json::Any& data, bool archive, boost::json::value* result);
  utils::Status DelWarnById(const std::string& id, bool archive, boost::json::value* result);
  utils::Status UpdateWarnById(const std::string& id, bool archive, const json::Any& data,
                               boost::json::value* result);
  utils::Status ReplaceWarnById(const std::string& id, bool archive, const json::Any& data,
                                boost::json::value* result);

 protected:
  // Address of `path` on this client's scheme and host, with an already encoded query.
  Url address(std::string path, std::string query = {}) const;
};

// Builds the client; makes no request. A host containing a colon (IPv6 literal) is bracketed. With
// `protocol` "https" every request is made over TLS with `tlsOptions` (trust, client certificate).
std::unique_ptr<Client> NewClient(std::string protocol, std::string host, std::int64_t port, std::string ak,
                                  std::string sk, tls::Options tlsOptions = {});

}  // namespace api
