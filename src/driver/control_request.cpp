/*
 * Builds the control channel's readers and writers. Two cached object readers map a request, and
 * the data of a "run" request, onto their structs. They keep the "data" and "command" members as
 * raw nodes, so a later step decides how to read them. NormalizedCommandJson rewrites a command
 * with every number as a double before the driver sees it. ReplyJson writes the reply envelope,
 * and ReplyMessageJson wraps a text message in it.
 */
#include "driver/control_request.h"

#include "json/writer.h"

namespace driver {

namespace {

// Copies the node untouched and never fails, so any JSON shape is accepted here.
utils::Status keep_node(const json::Node& n, json::Node& out) {
  out = n;
  return {};
}

// The value with every number turned into a double, as a generic JSON decoder would hand it on.
boost::json::value as_doubles(const json::Node& n) {
  switch (n.kind()) {
    case json::Node::Kind::Int64:
    case json::Node::Kind::Uint64:
    case json::Node::Kind::Double:
      // Every numeric kind, integers included, leaves as a double.
      return n.as_double();
    case json::Node::Kind::Array: {
      boost::json::array a;
      for (const auto& item : n.items()) a.push_back(as_doubles(item));
      return a;
    }
    case json::Node::Kind::Object: {
      boost::json::object o;
      for (const auto& [key, value] : n.members()) o[key] = as_doubles(value);  // a repeated key: the last wins
      return o;
    }
    default:
      // Strings, booleans and null keep their own value.
      return n.to_value();
  }
}

}  // namespace

const json::ObjectReader<ControlRequest>& ControlRequestReader() {
  // A function-local static is built once, on the first call, and every later call returns the
  // same reader.
  static const auto r =
      json::ObjectReader<ControlRequest>()
          .field("requestId", &ControlRequest::RequestId)
          .field("action", &ControlRequest::Action)
          .custom("data", [](const json::Node& n, ControlRequest& r, json::Path&) { return keep_node(n, r.Data); });
  return r;
}

const json::ObjectReader<ControlCommand>& ControlCommandReader() {
  static const auto r =
      json::ObjectReader<ControlCommand>()
          .field("nodeId", &ControlCommand::NodeId)
          .custom("command",
                  [](const json::Node& n, ControlCommand& c, json::Path&) { return keep_node(n, c.Command); });
  return r;
}

utils::Result<std::string> NormalizedCommandJson(const json::Node& command) {
  std::string out;
  json::Writer w(out);
  w.value(as_doubles(command));
  // The writer's error is passed on, and no partial text is returned.
  if (!w.ok()) return utils::Err(w.error());
  return out;
}

utils::Result<std::string> ReplyJson(const std::string& requestId, int code, const json::Any& result) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("requestId");
  w.string(requestId);
  w.key("data");
  w.begin_object();
  w.key("code");
  w.int64(code);
  w.key("result");
  w.any(result);
  w.end_object();
  w.end_object();
  if (!w.ok()) return utils::Err(w.error());
  return out;
}

std::string ReplyMessageJson(const std::string& requestId, int code, const std::string& message) {
  boost::json::value msg{{"message", message}};
  // The dereference relies on ReplyJson succeeding; the result is an object with one string
  // member.
  return *ReplyJson(requestId, code, json::Any(std::move(msg)));
}

}  // namespace driver
