#pragma once
// The messages of the control channel: a request from the platform and the reply written back.

#include "json/any.h"
#include "json/reader.h"

#include <string>

namespace driver {

// {"requestId": text, "action": text, "data": any}
struct ControlRequest {
  std::string RequestId;
  std::string Action;
  json::Node Data;  // null when absent
};

// The "data" of a "run" request: {"nodeId": text, "command": any}.
struct ControlCommand {
  std::string NodeId;
  json::Node Command;  // null when absent
};

const json::ObjectReader<ControlRequest>& ControlRequestReader();
const json::ObjectReader<ControlCommand>& ControlCommandReader();

// The command as the driver receives it: compact JSON with object keys in ascending order, every
// number carried as a double, and <, >, & inside texts as \u escapes. Absent or null: "null".
// Fails for a number beyond the double range.
utils::Result<std::string> NormalizedCommandJson(const json::Node& command);

// {"requestId":ID,"data":{"code":CODE,"result":RESULT}}; fails for a result JSON cannot carry (NaN).
utils::Result<std::string> ReplyJson(const std::string& requestId, int code, const json::Any& result);
// A reply whose result is {"message":TEXT}.
std::string ReplyMessageJson(const std::string& requestId, int code, const std::string& message);

}  // namespace driver
