#pragma once
// The JSON and plain (log text) forms of the configuration records.

#include "json/writer.h"
#include "models/command.h"
#include "models/options.h"
#include "models/tag.h"

#include <string>
#include <vector>

namespace models {

// The tag's JSON form, keys in declared order: "id", "name", "Value", "offset", "area",
// "dataType", "length", "index" (null when none), "tagValue", "fixed", "mod", "range".
void WriteJson(json::Writer& w, const Tag& tag);
std::string ToJson(const Tag& tag);

// Plain forms for log and error texts: {BaudRate:9600 DataBits:8 ...}, {Index:<nil> Offset:1 ...},
// lists as [{...} {...}], byte lists as [1 3 0 10]. Options end with Mode and Rs485:{...} only
// where the line's options set them.
// Written to a json::TextOut: a string as it is, or escaped in place into a JSON string literal.
void AppendPlain(json::TextOut out, const Options& options);
void AppendPlain(json::TextOut out, const Tag& tag);
// `tag` as if its Value were `value`.
void AppendPlain(json::TextOut out, const Tag& tag, const json::Any& value);
void AppendPlain(json::TextOut out, const Op& op);
void AppendPlain(json::TextOut out, const Command& command);
void AppendPlain(json::TextOut out, const std::vector<Command>& commands);
void AppendPlain(json::TextOut out, const std::vector<Op>& ops);

template <class T>
std::string Plain(const T& record) {
  std::string out;
  AppendPlain(out, record);
  return out;
}

}  // namespace models
