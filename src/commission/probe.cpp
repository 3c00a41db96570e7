/*
 * Runs one Modbus request from the command line. Parse turns the words into ProbeOptions, checks
 * the line, widens a guess read and encodes holding write values. Probe then opens the line, sets
 * the slave id and hands the client to Read or Write, which print the answer to out. Read prints
 * raw items, then either the guess table through PrintGuess or one value per --type through
 * PrintValue. Usage errors print the usage text to err.
 */
#include "commission/probe.h"

#include "commission/guess.h"
#include "commission/line.h"
#include "commission/options.h"
#include "json/writer.h"
#include "services/device/decode.h"
#include "services/device/encode.h"
#include "utils/data_type.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace commission {

const char* const kProbeUsage = R"(Usage: modbus-rtu-driver probe LINE [options] (--read AREA:OFFSET[:COUNT] | --write AREA:OFFSET=V[,V..])

Sends one request on LINE and prints the answer. LINE is a serial device (/dev/ttyUSB0), a serial
device server passing RTU or ASCII frames over TCP (rtu+tcp://HOST:PORT, ascii+tcp://HOST:PORT)
or a Modbus TCP slave (tcp://HOST:PORT), written as in the driver's configuration.

  --read AREA:OFFSET[:COUNT]   read COUNT (default 1) items; AREA is coil, discrete, holding or input
  --write AREA:OFFSET=V[,V..]  write coil values (0/1) or holding register values
  --type TYPE                  decode the registers read (or encode the values written) as TYPE, one
                               of the driver's data types (UInt16BE, FloatBE, Int32LE-, String, ...);
                               may be given more than once for reads
  --type all, --guess          (holding and input reads) a table of every numeric data type and byte
                               order at OFFSET and at OFFSET-1 and OFFSET+1 (a one-based address
                               taken for a zero-based one, or the reverse)
  --expect VALUE               (with --guess) what the device's display shows: rank the readings by
                               how close they come and print the best as a tag record to paste
  --slave ID                   slave id (Modbus TCP: unit id), 1-255 (default 1)
  --baud N                     baud rate (default 19200)
  --parity P                   N, E or O (default E)
  --data-bits N, --stop-bits N (default 8 and 1)
  --ascii                      Modbus ASCII instead of RTU
                               (these five only on a serial line: a usage error on a TCP line)
  --timeout D                  response time-out, e.g. 500ms or 2s (default 1s)
  -v                           print every frame sent and received

Exit status: 0 answered, 1 time-out, Modbus exception or line failure, 2 usage error.
)";

namespace {

// Everything Parse gathers: at most one of read and write is set by the time Parse returns, and
// registers holds bytes only for a holding write.
struct ProbeOptions {
  LineSettings line;
  std::uint8_t slave = 1;
  std::optional<ReadSpec> read;
  std::optional<WriteSpec> write;
  std::vector<utils::DataType> types;
  // Big-endian register bytes, two per register, ready to send.
  std::vector<std::uint8_t> registers;  // a holding write's values, encoded
  bool verbose = false;
  bool guess = false;                   // every type at the offset asked and either side of it
  std::uint16_t guessOffset = 0;        // the offset asked
  std::optional<double> expect;         // the value the display shows
};

// Each value by the data type given (UInt16BE, or Int16BE for a negative value, without one); a
// one-byte type fills the low byte of its register.
utils::Result<std::vector<std::uint8_t>> EncodeRegisters(const WriteSpec& w, const std::vector<utils::DataType>& types) {
  std::vector<std::uint8_t> bytes;
  for (const std::string& v : w.values) {
    const std::string_view type =
        types.empty() ? (v.starts_with("-") ? "Int16BE" : "UInt16BE") : utils::DataTypeName(types.front());
    auto encoded = services::writeTypeConvertFromString(type, json::Any(v));
    if (!encoded) return utils::Err("value " + v + " as " + std::string(type) + ": " + encoded.error());
    // A one-byte encoding gets a zero byte in front, so its value lands in the low byte of a whole
    // register.
    if (encoded->size() % 2 != 0) bytes.push_back(0);
    bytes.insert(bytes.end(), encoded->begin(), encoded->end());
  }
  // 123 registers is the Modbus limit for one write multiple registers request;
  // "holding:10=1234,-5" gives 4 bytes, two registers.
  if (bytes.size() > 2 * 123) return utils::Err("a write takes at most 123 registers");
  return bytes;
}

utils::Result<ProbeOptions> Parse(const std::vector<std::string>& args) {
  ProbeOptions o;
  std::string serialOption;  // the first typed
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Consumes the next word as this option's value by advancing i, even if it starts with '-', so
    // "--expect -12" works.
    auto value = [&]() -> utils::Result<std::string_view> {
      if (i + 1 >= args.size()) return utils::Err(a + " needs a value");
      return std::string_view(args[++i]);
    };
    if (a == "-v" || a == "--verbose") {
      o.verbose = true;
      continue;
    }
    if (a == "--guess") {
      o.guess = true;
      continue;
    }
    // Valueless options are taken before the path test and the value fetch, so --ascii never
    // swallows the next word.
    if (TakeLineFlag(a, o.line, serialOption)) continue;
    // Any word not starting with '-' is the line path; a second one is an error rather than
    // replacing the first.
    if (!a.starts_with("-")) {
      if (!o.line.path.empty()) return utils::Err("more than one line path: " + o.line.path + ", " + a);
      o.line.path = a;
      continue;
    }
    const auto v = value();
    if (!v) return utils::Err(v.error());
    // Recorded after the value is taken, so a missing value reports that first.
    if (serialOption.empty() && IsSerialOption(a)) serialOption = a;
    if (a == "--read") {
      auto r = ParseRead(*v);
      if (!r) return utils::Err(r.error());
      o.read = *r;
    } else if (a == "--write") {
      auto w = ParseWrite(*v);
      if (!w) return utils::Err(w.error());
      o.write = *w;
    } else if (a == "--type" && *v == "all") {
      o.guess = true;
    } else if (a == "--expect") {
      auto e = ParseDecimal(*v);
      if (!e) return utils::Err("--expect " + e.error());
      o.expect = *e;
    } else if (a == "--type") {
      auto t = utils::ParseDataType(*v);
      if (!t) return utils::Err("unknown data type \"" + std::string(*v) + "\"");
      o.types.push_back(*t);
    } else if (a == "--slave") {
      auto n = ParseNumber(*v, 1, 255);
      if (!n) return utils::Err("--slave " + n.error());
      o.slave = static_cast<std::uint8_t>(*n);
    } else if (a == "--baud") {
      auto n = ParseNumber(*v, 50, 4000000);
      if (!n) return utils::Err("--baud " + n.error());
      o.line.baud = static_cast<int>(*n);
    } else if (a == "--parity") {
      auto p = ParseParities(*v);
      if (!p || p->size() != 1) return utils::Err("--parity is one of N, E, O");
      o.line.parity = p->front();
    } else if (a == "--data-bits") {
      auto n = ParseNumber(*v, 5, 8);
      if (!n) return utils::Err("--data-bits " + n.error());
      o.line.dataBits = static_cast<int>(*n);
    } else if (a == "--stop-bits") {
      auto n = ParseNumber(*v, 1, 2);
      if (!n) return utils::Err("--stop-bits " + n.error());
      o.line.stopBits = static_cast<int>(*n);
    } else if (a == "--timeout") {
      auto d = ParseDuration(*v);
      if (!d) return utils::Err(d.error());
      o.line.timeout = *d;
    } else {
      return utils::Err("unknown option " + a);
    }
  }
  if (o.line.path.empty()) return utils::Err("no line path given");
  if (auto line = CheckLine(o.line, serialOption); !line) return utils::Err(line.error());
  // Both or neither given fails alike.
  if (o.read.has_value() == o.write.has_value()) return utils::Err("give exactly one of --read and --write");
  const bool bits = o.read && (o.read->area == Area::kCoil || o.read->area == Area::kDiscrete);
  // Bit areas carry no bytes to decode or encode, so any --type is refused for them.
  if ((bits || (o.write && o.write->area == Area::kCoil)) && !o.types.empty()) {
    return utils::Err("--type applies to registers only");
  }
  if (o.write && o.types.size() > 1) return utils::Err("a write takes at most one --type");
  // Checked before the guess checks, so --expect with only a plain read reports this error.
  if (o.expect && !o.guess) return utils::Err("--expect goes with --guess (or --type all)");
  if (o.guess) {
    if (!o.read || bits) return utils::Err("--guess reads holding or input registers");
    if (!o.types.empty()) return utils::Err("--guess tries every type: give no other --type");
    // The registers either side of the offset, and the longest type's four from offset + 1.
    ReadSpec& r = *o.read;
    o.guessOffset = r.offset;
    // The guess needs the register before the offset asked and at least four after it; at offset 0
    // there is none before.
    const std::uint32_t first = r.offset > 0 ? r.offset - 1u : 0u;
    const std::uint32_t end = std::min<std::uint32_t>(
        std::max<std::uint32_t>(std::uint32_t{r.offset} + r.count, std::uint32_t{r.offset} + 5), 0x10000);
    // The read itself is moved and widened, while guessOffset keeps the offset asked for labels
    // and ranking.
    r.offset = static_cast<std::uint16_t>(first);
    r.count = static_cast<std::uint16_t>(std::min<std::uint32_t>(end - first, 125));
  }
  // Encoding at parse time makes a bad value a usage error (exit 2) before the line is opened.
  if (o.write && o.write->area == Area::kHolding) {
    auto registers = EncodeRegisters(*o.write, o.types);
    if (!registers) return utils::Err(registers.error());
    o.registers = std::move(*registers);
  }
  return o;
}

void PrintValue(std::FILE* out, utils::DataType type, std::size_t at, std::span<const std::uint8_t> bytes) {
  const std::string_view name = utils::DataTypeName(type);
  // A decode failure prints its reason in parentheses on the value's line rather than failing the
  // command.
  auto value = services::buf2TypeValue(name, bytes, std::nullopt);
  std::string line = std::string(name) + " @" + std::to_string(at) + ": ";
  line += value ? json::write(*value) : "(" + value.error() + ")";
  std::fprintf(out, "%s\n", line.c_str());
}

// The table of every type at the offset asked and either side, and with an expected value the
// closest readings and the best as a tag record.
void PrintGuess(std::FILE* out, const ProbeOptions& o, std::span<const std::uint8_t> data) {
  const auto rows = GuessTypes(data, o.read->offset, o.guessOffset);
  std::string head[3];
  for (int k = 0; k < 3; ++k) {
    // Column labels are the asked offset minus one, itself and plus one; at offset 0 the first
    // label reads @-1.
    const std::int64_t at = std::int64_t{o.guessOffset} + k - 1;
    head[k] = "@" + std::to_string(at) + (k == 0 ? " (-1)" : k == 2 ? " (+1)" : "");
  }
  std::fprintf(out, "%-12s %-22s %-22s %s\n", "type", head[0].c_str(), head[1].c_str(), head[2].c_str());
  for (const GuessRow& row : rows) {
    // A type without a fixed size decoded over several registers gets " xN" after its name, N
    // being the row's length.
    const std::string name = row.type + (row.length > 1 && utils::ValueSize(*utils::ParseDataType(row.type)) == 0
                                             ? " x" + std::to_string(row.length)
                                             : "");
    std::fprintf(out, "%-12s %-22s %-22s %s\n", name.c_str(), row.texts[0].c_str(), row.texts[1].c_str(),
                 row.texts[2].c_str());
  }
  if (!o.expect) return;
  const std::int64_t area = o.read->area == Area::kInput ? 4 : 3;
  // At most five candidates, closest first, each carrying its slip from the asked offset and any
  // scale applied.
  const auto ranked = RankCandidates(rows, *o.expect, 5);
  std::fprintf(out, "closest to %s:\n", json::write(json::Any{*o.expect}).c_str());
  for (const Candidate& c : ranked) {
    std::string line = "  " + c.row->type + " @" + std::to_string(std::int64_t{o.guessOffset} + c.slip) + ": " +
                       json::write(json::Any{c.value});
    if (c.scale != 1) line += " x " + json::write(json::Any{c.scale});
    std::fprintf(out, "%s\n", line.c_str());
  }
  // The tag record is built from the best candidate alone.
  if (!ranked.empty()) std::fprintf(out, "tag: %s\n", TagRecord(ranked.front(), o.guessOffset, area).c_str());
}

int Read(rtu::Client& client, const ProbeOptions& o, std::FILE* out, std::FILE* err) {
  const ReadSpec& r = *o.read;
  // The read goes to the slave id Probe set on the handle before calling Read.
  const auto data = SendRead(client, r);
  if (!data) {
    std::fprintf(err, "设备数据读取失败,%s\n", data.error().c_str());
    return 1;
  }
  std::fprintf(out, "slave %u %s %u-%u:\n", o.slave, std::string(AreaName(r.area)).c_str(), r.offset,
               r.offset + r.count - 1);
  if (r.area == Area::kCoil || r.area == Area::kDiscrete) {
    for (std::uint16_t i = 0; i < r.count; ++i) {
      // Bits arrive packed least significant first: item i is bit i % 8 of byte i / 8, so item 9
      // is bit 1 of byte 1.
      std::fprintf(out, "  %5u  %d\n", r.offset + i, ((*data)[i / 8] >> (i % 8)) & 1);
    }
    return 0;
  }
  for (std::uint16_t i = 0; i < r.count; ++i) {
    // Each register is two big-endian bytes, printed in hex and decimal.
    const unsigned word = ((*data)[2 * i] << 8) | (*data)[2 * i + 1];
    std::fprintf(out, "  %5u  0x%04x  %5u\n", r.offset + i, word, word);
  }
  // A guess read was widened by Parse, so the raw rows above already cover the registers either
  // side.
  if (o.guess) {
    PrintGuess(out, o, *data);
    return 0;
  }
  // Each type decodes consecutive values from the first register; a type without a fixed size
  // (BCD, HEX, String) takes every byte read.
  for (utils::DataType type : o.types) {
    const std::size_t size = utils::ValueSize(type);
    if (size == 0) {
      PrintValue(out, type, r.offset, *data);
      continue;
    }
    // The step is at least one register, so a one-byte type takes one value per register. Example:
    // a four-byte type over three registers (6 bytes) decodes once at the first register, since
    // the next start 4 + 4 exceeds 6.
    for (std::size_t at = 0; at + size <= data->size(); at += std::max<std::size_t>(size, 2)) {
      // The label is the register the value starts at: byte at / 2 from the read's offset.
      PrintValue(out, type, r.offset + at / 2, std::span(*data).subspan(at, size));
    }
  }
  return 0;
}

int Write(rtu::Client& client, const ProbeOptions& o, std::FILE* out, std::FILE* err) {
  const WriteSpec& w = *o.write;
  const auto n = static_cast<std::uint16_t>(w.values.size());
  // A placeholder error so the result has a value before one of the writes below assigns it.
  utils::Result<rtu::Client::Bytes> done = utils::Err("");
  if (w.area == Area::kCoil) {
    if (n == 1) {
      // 0xFF00 and 0x0000 are the Modbus on and off values for a single coil write.
      done = client.WriteSingleCoil(w.offset, w.values[0] == "1" ? 0xFF00 : 0x0000);
    } else {
      // One bit per coil, least significant first; 10 values need (10 + 7) / 8 = 2 bytes.
      std::vector<std::uint8_t> packed((n + 7) / 8);
      for (std::size_t i = 0; i < n; ++i) {
        if (w.values[i] == "1") packed[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
      }
      done = client.WriteMultipleCoils(w.offset, n, packed);
    }
  } else {
    const std::vector<std::uint8_t>& bytes = o.registers;
    const auto registers = static_cast<std::uint16_t>(bytes.size() / 2);
    // A single register value goes as a single register write; a value whose type encodes into
    // more than two bytes counts as several registers and goes as a multiple write.
    if (registers == 1) {
      done = client.WriteSingleRegister(w.offset, static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]));
    } else {
      done = client.WriteMultipleRegisters(w.offset, registers, bytes);
    }
  }
  if (!done) {
    std::fprintf(err, "设备数据写入失败,%s\n", done.error().c_str());
    return 1;
  }
  std::string values;
  // Echoes the values as typed, comma-joined, not as encoded.
  for (const std::string& v : w.values) values += (values.empty() ? "" : ",") + v;
  std::fprintf(out, "slave %u %s %u written: %s\n", o.slave, std::string(AreaName(w.area)).c_str(), w.offset,
               values.c_str());
  return 0;
}

}  // namespace

int Probe(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  // Help wins over any other word, even a malformed one.
  if (WantsHelp(args)) {
    std::fputs(kProbeUsage, out);
    return 0;
  }
  auto options = Parse(args);
  if (!options) {
    // Usage errors go to err with the usage text and exit status 2, before the line is touched.
    std::fprintf(err, "probe: %s\n\n%s", options.error().c_str(), kProbeUsage);
    return 2;
  }
  // With -v, frames are traced on out, interleaved with the answer.
  if (options->verbose) options->line.trace = out;
  auto client = OpenLine(options->line);
  if (!client) {
    std::fprintf(err, "%s\n", client.error().c_str());
    return 1;
  }
  (*client)->handle().SetSlaveId(options->slave);
  return options->read ? Read(**client, *options, out, err) : Write(**client, *options, out, err);
}

}  // namespace commission
