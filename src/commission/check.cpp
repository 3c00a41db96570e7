/*
 * Implements the check command. It reads FILE whole, decodes it as models and runs ConfigCheck
 * with the built-in line defaults, keeping the plan. It prints that plan grouped by line, then the
 * problems and a count line. The exit status is 2 for usage or reading errors, otherwise 1 when
 * there are problems and 0 when there are none.
 */
#include "commission/check.h"

#include "commission/options.h"
#include "models/decode.h"
#include "rtu/line_address.h"
#include "services/client/line_options.h"
#include "services/device/config_check.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

namespace commission {

const char* const kCheckUsage = R"(Usage: modbus-rtu-driver check FILE

Reads FILE, a configuration document as the platform hands it to the driver (a JSON array of
models), completes every device from its model and plans its reads exactly as the driver does,
without opening a line. Prints, per line and device, the read requests (area, first address,
quantity, tags), then every problem found, naming the model, device and tag: an area that names no
function, an unknown data type, a type that does not fit the tag's length, a bit index out of
range, overlapping tags, a read over the protocol's limit, duplicate device ids, two devices with
one slave address on one line, a device without tags, settings out of range, line settings the
port refuses or that differ between the devices of one line. The driver logs the same problems
(warn) at every start. Line defaults are the built-in ones (driver.timeout and the like unset).

Exit status: 0 no problems, 1 problems found, 2 FILE unreadable or not a configuration document.
)";

namespace {

// Area numbers 1 to 4 map to words; any other number prints as "area?".
const char* AreaWord(std::int64_t area) {
  switch (area) {
    case 1: return "coil";
    case 2: return "discrete";
    case 3: return "holding";
    case 4: return "input";
    default: return "area?";
  }
}

// A path that does not parse as a TCP address is described with the serial settings: baud 9600, 8
// data bits, parity "N" and 1 stop bit give "(serial 9600 8N1". An empty path shows as "(none)".
std::string LineText(const std::string& path, const services::ConnConfig& line) {
  const auto address = rtu::ParseLineAddress(path);
  std::string out = "line " + (path.empty() ? std::string("(none)") : path);
  if (address && address->IsTcp()) {
    out += address->Kind == rtu::LineKind::kModbusTcp ? " (tcp" : " (rtu+tcp";
  } else {
    const models::Options o = services::LineOptions(line.Options);
    out += " (serial " + std::to_string(o.BaudRate) + " " + std::to_string(o.DataBits) + o.Parity +
           std::to_string(o.StopBits);
  }
  return out + ", timeout " + std::to_string(line.Timeout) + " s, sleep " + std::to_string(line.Sleep) + " ms)";
}

void PrintPlan(std::FILE* out, const services::ConfigCheck& check) {
  // By line, then the devices of each line in document order.
  std::map<std::string, std::vector<services::PlannedDevice>> byLine;
  // std::map orders lines by path text, while push_back keeps the plan's device order within each
  // line.
  for (auto& device : check.Plan()) byLine[device.Line].push_back(std::move(device));
  for (const auto& [path, devices] : byLine) {
    const auto line = check.Ports().find(path);
    // A line with no entry in Ports() is printed by its path alone.
    std::fprintf(out, "%s\n", line == check.Ports().end() ? ("line " + path).c_str() : LineText(path, line->second).c_str());
    for (const auto& d : devices) {
      std::fprintf(out, "  device %s (model %s, slave %lld, every %lld s)%s\n", d.Id.c_str(), d.Model.c_str(),
                   static_cast<long long>(d.Address), static_cast<long long>(d.Interval),
                   d.Reads.empty() ? ": no reads" : "");
      for (const auto& r : d.Reads) {
        std::string tags;
        for (const auto& id : r.Tags) tags += (tags.empty() ? "" : ", ") + id;
        // The range is inclusive: Start 0 and Quantity 10 print as "0-9".
        const std::string range = std::to_string(r.Start) + "-" + std::to_string(r.Start + r.Quantity - 1);
        std::fprintf(out, "    %-8s %-11s (%lld): %s\n", AreaWord(r.Area), range.c_str(),
                     static_cast<long long>(r.Quantity), tags.c_str());
      }
    }
  }
}

}  // namespace

int Check(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  if (WantsHelp(args)) {
    std::fputs(kCheckUsage, out);
    return 0;
  }
  // Exactly one word is required, and it must not start with "-", so unknown options are refused
  // rather than read as files.
  if (args.size() != 1 || args[0].starts_with("-")) {
    std::fprintf(err, "check: give exactly one FILE\n\n%s", kCheckUsage);
    return 2;
  }
  const std::string& file = args[0];
  std::ifstream in(file, std::ios::binary);
  std::string text;
  // Reads the whole file as raw bytes; a file that cannot be opened, or a read that fails, ends
  // with status 2 and the system's error text.
  if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in.is_open() || in.bad()) {
    std::fprintf(err, "check: cannot read %s: %s\n", file.c_str(), std::strerror(errno));
    return 2;
  }
  auto models = models::DecodeModels(text);
  if (!models) {
    std::fprintf(err, "check: %s is not a configuration document: %s\n", file.c_str(), models.error().c_str());
    return 2;
  }
  // Built-in defaults stand in for driver settings, and keepPlan is set so the plan can be
  // printed.
  const auto check = services::ConfigCheck::Run(*models, services::LineDefaults{}, /*keepPlan=*/true);
  PrintPlan(out, check);
  const auto problems = check.Problems();
  std::size_t devices = 0;
  std::size_t reads = 0;
  // Devices and reads are counted from the plan; lines are counted from Ports().
  for (const auto& d : check.Plan()) {
    ++devices;
    reads += d.Reads.size();
  }
  if (!problems.empty()) {
    std::fprintf(out, "problems:\n");
    for (const auto& p : problems) std::fprintf(out, "  %s\n", services::describeProblem(p).c_str());
  }
  std::fprintf(out, "check: %zu lines, %zu devices, %zu reads, %zu problems\n", check.Ports().size(), devices, reads,
               problems.size());
  return problems.empty() ? 0 : 1;
}

}  // namespace commission
