/*
 * Finds the slaves that answer on a line. Parse builds ScanOptions with the scan's own defaults,
 * and Settings expands them into one line setting per baud rate and parity, or just one for TCP.
 * For each setting Scan opens the line, sends the configured read to every id, sorts each outcome
 * into present or absent and asks present ids for their identification. It then folds a gateway's
 * uniform answers into one row. The table goes to out, while progress, traces and errors go to
 * err; the stop flag is polled between ids and settings.
 */
#include "commission/scan.h"

#include "commission/line.h"
#include "commission/options.h"
#include "rtu/frame.h"
#include "rtu/trace.h"

#include <map>
#include <span>
#include <string_view>

namespace commission {

const char* const kScanUsage = R"(Usage: modbus-rtu-driver scan LINE [options]

Lists the slave ids that answer on LINE, for every baud rate and parity given. LINE is a serial
device (/dev/ttyUSB0), a serial device server passing RTU or ASCII frames over TCP
(rtu+tcp://HOST:PORT, ascii+tcp://HOST:PORT) or a Modbus TCP gateway or slave (tcp://HOST:PORT). One short read per id; an answer or a Modbus
exception counts as present, except a gateway's exceptions 10 and 11 (no slave behind it at that
id). A slave found is asked for its device identification (function 43 / MEI 14: vendor, product
code, revision), shown when it answers. A gateway answering every id alike is listed once. Ctrl-C
stops early.

  --slaves LIST      ids to try, e.g. 1-247 (default), 3,17 or 1-10,20
  --baud LIST        baud rates, e.g. 9600,19200,115200 (default 19200)
  --parity LIST      parities among N, E, O, e.g. N,E (default E)
  --timeout D        time-out of each read, e.g. 100ms (default 100ms)
  --read AREA:OFFSET the read sent to each id (default holding:0:1)
  --data-bits N, --stop-bits N (default 8 and 1)
  --ascii            Modbus ASCII instead of RTU
                     (--baud, --parity and these three only on a serial line: a usage error on
                     a TCP line, which is scanned once)
  -v                 print every frame sent and received

Exit status: 0 one or more found, 1 none found or line failure, 2 usage error, 130 interrupted.
)";

namespace {

struct ScanOptions {
  LineSettings line;
  std::vector<std::uint8_t> slaves;
  std::vector<int> bauds{19200};
  std::vector<std::string> parities{"E"};
  ReadSpec read;
  bool verbose = false;
};

utils::Result<ScanOptions> Parse(const std::vector<std::string>& args) {
  ScanOptions o;
  std::string serialOption;  // the first typed
  // Scan's own time-out default, shorter than LineSettings' one second, since most of the ids
  // tried stay silent.
  o.line.timeout = std::chrono::milliseconds(100);
  // Every valid unit id by default; --slaves replaces the whole list.
  for (int id = 1; id <= 247; ++id) o.slaves.push_back(static_cast<std::uint8_t>(id));
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-v" || a == "--verbose") {
      o.verbose = true;
      continue;
    }
    if (TakeLineFlag(a, o.line, serialOption)) continue;
    if (!a.starts_with("-")) {
      if (!o.line.path.empty()) return utils::Err("more than one line path: " + o.line.path + ", " + a);
      o.line.path = a;
      continue;
    }
    if (i + 1 >= args.size()) return utils::Err(a + " needs a value");
    const std::string_view v = args[++i];
    if (serialOption.empty() && IsSerialOption(a)) serialOption = a;
    // A default Status is success; each failing branch stores its error, checked once below.
    utils::Status parsed;
    if (a == "--slaves") {
      auto ids = ParseSlaves(v);
      if (ids) o.slaves = *ids; else parsed = utils::Err(ids.error());
    } else if (a == "--baud") {
      auto bauds = ParseBauds(v);
      if (bauds) o.bauds = *bauds; else parsed = utils::Err(bauds.error());
    } else if (a == "--parity") {
      auto parities = ParseParities(v);
      if (parities) o.parities = *parities; else parsed = utils::Err(parities.error());
    } else if (a == "--timeout") {
      auto d = ParseDuration(v);
      if (d) o.line.timeout = *d; else parsed = utils::Err(d.error());
    } else if (a == "--read") {
      auto r = ParseRead(v);
      if (r) o.read = *r; else parsed = utils::Err(r.error());
    } else if (a == "--data-bits") {
      auto n = ParseNumber(v, 5, 8);
      if (n) o.line.dataBits = static_cast<int>(*n); else parsed = utils::Err("--data-bits " + n.error());
    } else if (a == "--stop-bits") {
      auto n = ParseNumber(v, 1, 2);
      if (n) o.line.stopBits = static_cast<int>(*n); else parsed = utils::Err("--stop-bits " + n.error());
    } else {
      parsed = utils::Err("unknown option " + a);
    }
    if (!parsed) return utils::Err(parsed.error());
  }
  if (o.line.path.empty()) return utils::Err("no line path given");
  if (auto line = CheckLine(o.line, serialOption); !line) return utils::Err(line.error());
  return o;
}

// One setting of the line to scan at. A TCP line has one, without baud rate or parity ("-" in
// the table).
struct Setting {
  std::string baud = "-";    // as in the table
  std::string parity = "-";
  std::string label;         // for the progress line
  LineSettings line;
};

std::vector<Setting> Settings(const ScanOptions& o) {
  // A TCP line ignores the baud and parity lists and is scanned once, labelled by its path.
  if (o.line.address.IsTcp()) return {Setting{"-", "-", o.line.path, o.line}};
  std::vector<Setting> settings;
  for (int baud : o.bauds) {
    for (const std::string& parity : o.parities) {
      // Baud rates form the outer loop: 9600,19200 with N,E gives 9600 N, 9600 E, 19200 N, 19200
      // E.
      Setting& s = settings.emplace_back(Setting{std::to_string(baud), parity, "", o.line});
      s.label = s.baud + " " + parity;
      s.line.baud = baud;
      s.line.parity = parity;
    }
  }
  return settings;
}

// What one id answered, for the table; nothing when it stayed silent.
struct Found {
  std::string baud;
  std::string parity;
  std::string slave;  // the id, or the range a gateway answers for
  std::string answer;
};

// A device's text shown on a terminal: control characters become '?'.
std::string Printable(std::string text) {
  for (char& c : text) {
    // Bytes from 0x80 up pass unchanged, so multibyte text survives; only C0 controls and DEL are
    // replaced.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return text;
}

}  // namespace

std::string DescribeIdentification(std::span<const std::uint8_t> answer, std::map<int, std::string>& objects) {
  // Read code, conformity level, more follows, next object id, object count; then the objects.
  if (answer.size() < 5) return {};
  // Objects are (id, length, bytes) triples starting after the five header bytes. answer[4] is the
  // object count, and parsing stops early at a truncated object.
  std::size_t at = 5;
  for (int i = 0; i < answer[4] && at + 2 <= answer.size(); ++i) {
    const std::size_t length = answer[at + 1];
    if (at + 2 + length > answer.size()) break;
    // Later answers overwrite objects with the same id in the caller's map, so successive calls
    // accumulate. Example: header then 0, 3, 'A', 'B', 'C' gives vendor "ABC".
    objects[answer[at]] = Printable(std::string(answer.begin() + static_cast<std::ptrdiff_t>(at + 2),
                                                answer.begin() + static_cast<std::ptrdiff_t>(at + 2 + length)));
    at += 2 + length;
  }
  static constexpr const char* kNames[] = {"vendor", "product", "revision"};
  std::string out;
  // Only ids 0 to 2 are named; other objects are kept in the map but not shown, and empty ones are
  // skipped.
  for (int id = 0; id < 3; ++id) {
    auto it = objects.find(id);
    if (it == objects.end() || it->second.empty()) continue;
    out += std::string(out.empty() ? "" : ", ") + kNames[id] + " \"" + it->second + "\"";
  }
  return out;
}

namespace {

// The basic identification objects (vendor, product code, revision), when the slave answers
// device identification with any; empty when it refuses (most do, exception 1), stays silent or
// names none. Follows "more follows" for at most three answers.
std::string Identification(rtu::Client& client) {
  std::map<int, std::string> objects;
  std::string described;
  std::uint8_t next = 0;
  for (int round = 0; round < 3; ++round) {
    // Each round asks for read code 1 from object id next; a failure ends the loop, leaving
    // whatever earlier rounds described.
    auto answer = client.ReadDeviceIdentification(1, next);
    if (!answer) break;
    described = DescribeIdentification(*answer, objects);
    // It continues only while more follows is 0xFF and the next object id moves forward, so a
    // slave repeating the same id cannot loop beyond three rounds.
    if (answer->size() < 5 || (*answer)[2] != 0xFF || (*answer)[3] <= next) break;
    next = (*answer)[3];
  }
  return described;
}

// A gateway that answers for every unit id: each id scanned answered, all alike. One row for it
// instead of one per id.
void FoldGateway(std::vector<Found>& found, std::size_t from, const std::vector<std::uint8_t>& ids) {
  const std::size_t n = found.size() - from;
  // Only when this setting found every id scanned, and at least three of them; a partial or
  // interrupted setting is never folded.
  if (n < 3 || n != ids.size()) return;
  for (std::size_t i = from + 1; i < found.size(); ++i) {
    // Answers include the identification text, so slaves identifying differently are never folded.
    if (found[i].answer != found[from].answer) return;
  }
  Found one = found[from];
  // The range is labelled from the first and last ids in the list, which is ascending; a list
  // 3,17,20 reads "3-20".
  one.slave = std::to_string(ids.front()) + "-" + std::to_string(ids.back());
  one.answer = "gateway: every id answers alike (" + std::to_string(n) + " ids): " + one.answer;
  found.resize(from);
  found.push_back(std::move(one));
}

// Exceptions 10 (gateway path unavailable) and 11 (gateway target device failed to respond) come
// from a gateway, telling that no slave answered it at that id.
bool NoSlaveBehindGateway(const utils::Error& e) {
  return e.kind == utils::ErrorKind::kException && (e.code == 10 || e.code == 11);
}

// Frame errors start so ("modbus: exception '2' (...)"); the table leaves it out.
constexpr std::string_view kFramePrefix = "modbus: ";

std::string WithoutPrefix(const std::string& error) {
  // Example: "modbus: exception '2' (...)" becomes "exception '2' (...)".
  return error.starts_with(kFramePrefix) ? error.substr(kFramePrefix.size()) : error;
}

std::string Describe(const ReadSpec& read, const rtu::Client::Bytes& data) {
  if (read.area == Area::kCoil || read.area == Area::kDiscrete) return "answered " + rtu::HexBytes(data);
  std::string words;
  // Pairs of bytes become words; an odd trailing byte is left out.
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    char word[8];
    std::snprintf(word, sizeof word, "0x%04x", (data[i] << 8) | data[i + 1]);
    words += (words.empty() ? "" : " ") + std::string(word);
  }
  return "answered " + words;
}

}  // namespace

int Scan(const std::vector<std::string>& args, std::FILE* out, std::FILE* err, const std::atomic<bool>& stop) {
  if (WantsHelp(args)) {
    std::fputs(kScanUsage, out);
    return 0;
  }
  auto options = Parse(args);
  if (!options) {
    std::fprintf(err, "scan: %s\n\n%s", options.error().c_str(), kScanUsage);
    return 2;
  }
  // Traces go to err so out holds only the table.
  if (options->verbose) options->line.trace = err;

  std::vector<Found> found;
  int status = 0;
  const std::size_t total = options->slaves.size();
  // total is the id count per setting, while found.size() in the progress line counts across every
  // setting so far.
  for (const Setting& setting : Settings(*options)) {
    if (stop.load()) break;
    auto client = OpenLine(setting.line);
    if (!client) {
      std::fprintf(err, "%s\n", client.error().c_str());
      status = 1;
      break;
    }
    std::size_t done = 0;
    // Marks where this setting's rows start, so FoldGateway only looks at them.
    const std::size_t firstOfSetting = found.size();
    for (std::uint8_t id : options->slaves) {
      if (stop.load()) break;
      // The leading \r rewrites one progress line in place; the flush makes it show before a
      // possibly slow read.
      std::fprintf(err, "\rscan %s: slave %3u (%zu of %zu), %zu found ", setting.label.c_str(), id, ++done, total,
                   found.size());
      std::fflush(err);
      (*client)->handle().SetSlaveId(id);
      auto answer = SendRead(**client, options->read);
      std::string what;
      // A data answer, a plain exception or an unreadable frame marks the id present; gateway
      // exceptions 10 and 11 and a time-out leave it absent; any other failure is a line failure
      // that ends the whole scan with status 1.
      if (answer) {
        what = Describe(options->read, *answer);
      } else if (NoSlaveBehindGateway(answer.failure())) {
        // absent, as when silent
      } else if (answer.failure().kind == utils::ErrorKind::kException) {
        what = WithoutPrefix(answer.error());
      } else if (answer.failure().kind == utils::ErrorKind::kFrame) {
        what = "unreadable answer: " + WithoutPrefix(answer.error());
      } else if (answer.failure().kind != utils::ErrorKind::kTimeout) {
        std::fprintf(err, "\n设备数据读取失败,%s\n", answer.error().c_str());
        status = 1;
        break;
      }
      if (!what.empty()) {
        // Identification is only asked of ids that answered, and its text is added only when not
        // empty.
        if (const std::string identity = Identification(**client); !identity.empty()) what += ", " + identity;
        found.push_back({setting.baud, setting.parity, std::to_string(id), std::move(what)});
      }
    }
    // Ends the progress line, also after a break.
    std::fputc('\n', err);
    if (status != 0) break;
    // Skipped when interrupted, so the table shows the ids exactly as found.
    if (!stop.load()) FoldGateway(found, firstOfSetting, options->slaves);
  }

  // The table is printed even after a line failure or interruption, holding whatever was found
  // before.
  std::fprintf(out, "%-8s %-6s %-5s %s\n", "baud", "parity", "slave", "answer");
  for (const Found& f : found) {
    std::fprintf(out, "%-8s %-6s %-5s %s\n", f.baud.c_str(), f.parity.c_str(), f.slave.c_str(), f.answer.c_str());
  }
  std::fflush(out);
  // Interruption takes precedence over a line failure's status.
  if (stop.load()) {
    std::fprintf(err, "scan: interrupted, %zu found so far\n", found.size());
    return 130;
  }
  if (status != 0) return status;
  std::fprintf(err, "scan: %zu found\n", found.size());
  // Finding nothing exits 1, as a line failure does.
  return found.empty() ? 1 : 0;
}

}  // namespace commission
