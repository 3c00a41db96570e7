/*
 * Turns model records into two text forms. WriteJson and ToJson write a Tag as a compact JSON
 * object through json::Writer, under the lower-case keys the decoder reads. The AppendPlain
 * overloads write records through json::PlainRecord with capitalised member names. A nested member
 * is written by handing the output from r.name(...) to the overload for the member's type, and
 * lists go through AppendPlainList.
 */
#include "models/encode.h"

#include "json/plain.h"

namespace models {

void WriteJson(json::Writer& w, const Tag& tag) {
  w.begin_object();
  w.key("id");
  w.string(tag.ID);
  w.key("name");
  w.string(tag.Name);
  w.key("Value");
  w.any(tag.Value);
  w.key("offset");
  w.int64(tag.Offset);
  w.key("area");
  w.int64(tag.Area);
  w.key("dataType");
  w.string(tag.DataType);
  w.key("length");
  w.int64(tag.Length);
  w.key("index");
  // An absent index is written as null rather than leaving the key out, so every key appears in
  // each object.
  if (tag.Index) {
    w.int64(*tag.Index);
  } else {
    w.null();
  }
  w.key("tagValue");
  w.any(tag.TagValue);
  w.key("fixed");
  w.any(tag.Fixed);
  w.key("mod");
  w.any(tag.Mod);
  w.key("range");
  w.any(tag.Range);
  w.end_object();
}

// The Writer's ok() is not consulted here, so a NaN or infinity inside an Any member comes out as
// null.
std::string ToJson(const Tag& tag) {
  std::string out;
  json::Writer w(out);
  WriteJson(w, tag);
  return out;
}

namespace {

// Presence counts, not value: an Enabled holding false or a delay of 0 still makes the block
// appear.
bool AnySet(const Rs485Options& o) {
  return o.Enabled || !o.RtsOnSend.empty() || !o.RtsAfterSend.empty() || o.DelayBeforeSend || o.DelayAfterSend ||
         o.RxDuringTx;
}

// The members the line's options set, and only those: the others come from the settings file.
void AppendPlain(json::TextOut out, const Rs485Options& o) {
  json::PlainRecord r(out);
  if (o.Enabled) r.boolean("Enabled", *o.Enabled);
  if (!o.RtsOnSend.empty()) r.text("RtsOnSend", o.RtsOnSend);
  if (!o.RtsAfterSend.empty()) r.text("RtsAfterSend", o.RtsAfterSend);
  if (o.DelayBeforeSend) r.integer("DelayBeforeSend", *o.DelayBeforeSend);
  if (o.DelayAfterSend) r.integer("DelayAfterSend", *o.DelayAfterSend);
  if (o.RxDuringTx) r.boolean("RxDuringTx", *o.RxDuringTx);
  r.close();
}

}  // namespace

void AppendPlain(json::TextOut out, const Options& options) {
  json::PlainRecord r(out);
  r.integer("BaudRate", options.BaudRate);
  r.integer("DataBits", options.DataBits);
  r.integer("StopBits", options.StopBits);
  r.text("Parity", options.Parity);
  r.boolean("Rtscts", options.Rtscts);
  // A line's framing and RS-485 settings only where its options give them, so that the options of
  // an ordinary RTU line read as they always have.
  if (!options.Mode.empty()) r.text("Mode", options.Mode);
  // The Rs485 block is written only when AnySet finds one of its members present, and the call
  // resolves to the file-local overload above.
  if (AnySet(options.Rs485)) AppendPlain(r.name("Rs485"), options.Rs485);
  r.close();
}

// The three-argument form lets a caller write another value in place of tag.Value while the other
// members stay unchanged.
void AppendPlain(json::TextOut out, const Tag& tag) { AppendPlain(out, tag, tag.Value); }

void AppendPlain(json::TextOut out, const Tag& tag, const json::Any& value) {
  json::PlainRecord r(out);
  r.text("ID", tag.ID);
  r.text("Name", tag.Name);
  r.any("Value", value);
  r.integer("Offset", tag.Offset);
  r.integer("Area", tag.Area);
  r.text("DataType", tag.DataType);
  r.integer("Length", tag.Length);
  r.integer("Index", tag.Index);
  r.any("TagValue", tag.TagValue);
  r.any("Fixed", tag.Fixed);
  r.any("Mod", tag.Mod);
  r.any("Range", tag.Range);
  r.close();
}

void AppendPlain(json::TextOut out, const Op& op) {
  json::PlainRecord r(out);
  r.integer("Index", op.Index);
  r.integer("Offset", op.Offset);
  r.text("Area", op.Area);
  r.boolean("Single", op.Single);
  r.text("DataType", op.DataType);
  r.text("Param", op.Param);
  r.any("Value", op.Value);
  r.integer("Length", op.Length);
  r.bytes("ValueBytes", op.ValueBytes);
  r.close();
}

namespace {

template <class T>
void AppendPlainList(json::TextOut out, const std::vector<T>& items) {
  // Items are separated by one space inside brackets, and an empty vector gives [].
  out.literal('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.literal(' ');
    AppendPlain(out, items[i]);
  }
  out.literal(']');
}

}  // namespace

void AppendPlain(json::TextOut out, const std::vector<Op>& ops) { AppendPlainList(out, ops); }

void AppendPlain(json::TextOut out, const Command& command) {
  json::PlainRecord r(out);
  r.text("Id", command.Id);
  r.text("Name", command.Name);
  AppendPlain(r.name("Ops"), command.Ops);
  json::TextOut params = r.name("Params");
  // Params is written by hand as map[...], each entry as key, ':' and its plain value, with a
  // space before every entry but the first.
  params.literal("map[");
  bool first = true;
  for (const auto& [k, v] : command.Params) {  // std::map: keys ascending
    if (!first) params.literal(' ');
    first = false;
    params.text(k);
    params.literal(':');
    json::append_plain(params, v);
  }
  params.literal(']');
  r.close();
}

void AppendPlain(json::TextOut out, const std::vector<Command>& commands) { AppendPlainList(out, commands); }

}  // namespace models
