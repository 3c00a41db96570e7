/*
 * Binds the configuration and command JSON keys to the model structs. Each *Reader function builds
 * one json::ObjectReader on its first call and keeps it in a function-local static. A nested
 * record's reader is passed to the field that holds it, so Model leads to Device, DeviceConfig,
 * Tag, Command, Op, Settings, Options and Rs485Options. DecodeModels and DecodeCommand run the
 * outer readers over a whole text and pass on only the error text when decoding fails.
 */
#include "models/decode.h"

namespace models {

// Because function-local statics are built on first call, a reader can call another reader while
// it is being built without depending on the order in which files are initialised.
const json::ObjectReader<Rs485Options>& Rs485Reader() {
  static const auto reader = json::ObjectReader<Rs485Options>()
                                 .field("enabled", &Rs485Options::Enabled)
                                 .field("rtsOnSend", &Rs485Options::RtsOnSend)
                                 .field("rtsAfterSend", &Rs485Options::RtsAfterSend)
                                 .field("delayBeforeSend", &Rs485Options::DelayBeforeSend)
                                 .field("delayAfterSend", &Rs485Options::DelayAfterSend)
                                 .field("rxDuringTx", &Rs485Options::RxDuringTx);
  return reader;
}

const json::ObjectReader<Options>& OptionsReader() {
  static const auto reader = json::ObjectReader<Options>()
                                 .field("baudRate", &Options::BaudRate)
                                 .field("dataBits", &Options::DataBits)
                                 .field("stopBits", &Options::StopBits)
                                 .field("parity", &Options::Parity)
                                 .field("rtscts", &Options::Rtscts)
                                 .field("mode", &Options::Mode)
                                 .field("rs485", &Options::Rs485, Rs485Reader());
  return reader;
}

const json::ObjectReader<Settings>& SettingsReader() {
  // Keys are spelled as the document uses them: mostly camel case, but "Model" and "ModelValue"
  // are capitalised. Renaming a string here changes which key fills the member.
  static const auto reader = json::ObjectReader<Settings>()
                                 .field("devPath", &Settings::DevPath)
                                 .field("address", &Settings::Address)
                                 .field("interval", &Settings::Interval)
                                 .field("timeout", &Settings::Timeout)
                                 .field("sleep", &Settings::Sleep)
                                 .field("idle", &Settings::Idle)
                                 .field("delay", &Settings::Delay)
                                 .field("autoAddr", &Settings::AutoAddr)
                                 .field("options", &Settings::Options, OptionsReader())
                                 .field("Model", &Settings::Model)
                                 .field("value", &Settings::Value)
                                 .field("overWrite", &Settings::OverWrite)
                                 .field("ModelValue", &Settings::ModelValue);
  return reader;
}

const json::ObjectReader<Tag>& TagReader() {
  static const auto reader = json::ObjectReader<Tag>()
                                 .field("id", &Tag::ID)
                                 .field("name", &Tag::Name)
                                 .field("Value", &Tag::Value)
                                 .field("offset", &Tag::Offset)
                                 .field("area", &Tag::Area)
                                 .field("dataType", &Tag::DataType)
                                 .field("length", &Tag::Length)
                                 .field("index", &Tag::Index)
                                 // Scaling bounds: an object (or null), never a text, list or number.
                                 .custom("tagValue",
                                         [](const json::Node& n, Tag& t, json::Path& p) -> utils::Status {
                                           // Null passes on to read_field, while any other kind
                                           // but an object stops here with the reader's kind error
                                           // for this path. For example, "tagValue": 5 or
                                           // "tagValue": [] fails, with object named as the
                                           // expected kind.
                                           if (!n.is_null() && n.kind() != json::Node::Kind::Object) {
                                             return json::detail::kind_error(p, n, "object");
                                           }
                                           // read_field fills TagValue from the node and reports
                                           // nested errors against the same path this custom
                                           // reader received.
                                           return json::detail::read_field(n, t.TagValue, p);
                                         })
                                 .field("fixed", &Tag::Fixed)
                                 .field("mod", &Tag::Mod)
                                 .field("range", &Tag::Range)
                                 .field("deadband", &Tag::Deadband);
  return reader;
}

// Length and ValueBytes are read from the body like any other key, even though Op marks them
// computed, and both keys keep their capital first letters.
const json::ObjectReader<Op>& OpReader() {
  static const auto reader = json::ObjectReader<Op>()
                                 .field("index", &Op::Index)
                                 .field("offset", &Op::Offset)
                                 .field("area", &Op::Area)
                                 .field("single", &Op::Single)
                                 .field("dataType", &Op::DataType)
                                 .field("param", &Op::Param)
                                 .field("Value", &Op::Value)
                                 .field("Length", &Op::Length)
                                 .field("ValueBytes", &Op::ValueBytes);
  return reader;
}

// Serves both the commands list of a DeviceConfig and the single command body in DecodeCommand, so
// a key added here affects both.
const json::ObjectReader<Command>& CommandReader() {
  static const auto reader = json::ObjectReader<Command>()
                                 .field("id", &Command::Id)
                                 .field("name", &Command::Name)
                                 .field("ops", &Command::Ops, OpReader())
                                 .field("params", &Command::Params);
  return reader;
}

// Shared by Model and Device below, because a model's defaults and a device's own configuration
// have the same keys.
const json::ObjectReader<DeviceConfig>& DeviceConfigReader() {
  static const auto reader = json::ObjectReader<DeviceConfig>()
                                 .field("tags", &DeviceConfig::Tags, TagReader())
                                 .field("commands", &DeviceConfig::Commands, CommandReader())
                                 .field("settings", &DeviceConfig::Settings, SettingsReader());
  return reader;
}

const json::ObjectReader<Device>& DeviceReader() {
  static const auto reader = json::ObjectReader<Device>()
                                 .field("id", &Device::Id)
                                 .field("device", &Device::DeviceConfig, DeviceConfigReader());
  return reader;
}

// The devices field nests DeviceReader, which reuses DeviceConfigReader for each device's own
// device object.
const json::ObjectReader<Model>& ModelReader() {
  static const auto reader = json::ObjectReader<Model>()
                                 .field("id", &Model::Id)
                                 .field("device", &Model::DeviceConfig, DeviceConfigReader())
                                 .field("devices", &Model::Devices, DeviceReader());
  return reader;
}

utils::Result<std::vector<Model>> DecodeModels(std::string_view document) {
  std::vector<Model> models;
  // On failure the partly filled vector is dropped and only the reader's error text goes back.
  if (utils::Status s = ModelReader().decode_list(document, models); !s) return utils::Err(s.error());
  return models;
}

utils::Result<Command> DecodeCommand(std::string_view body) {
  Command command;
  // Follows the same pattern as DecodeModels, but decodes one object rather than a list.
  if (utils::Status s = CommandReader().decode(body, command); !s) return utils::Err(s.error());
  return command;
}

}  // namespace models
