#include "driver/settings.h"

#include "logger/logger.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <iterator>
#include <system_error>

namespace driver {
namespace {

constexpr const char* kUsage =
    "Usage of modbus-rtu-driver:\n"
    "      --project string   项目id (default \"default\")\n"
    "      --version          版本、提交和构建类型\n"
    "\n"
    "Commissioning commands (no settings needed; COMMAND --help for their options):\n"
    "  modbus-rtu-driver probe LINE ...   one read or write on a line, the answer decoded by data type\n"
    "  modbus-rtu-driver scan LINE ...    the slave ids that answer on a line, per baud rate and parity\n"
    "  modbus-rtu-driver check FILE       a configuration document's read plan and problems, before it runs\n"
    "\n"
    "Documentation: README.md and docs/ in the source tree; installed from the package, under\n"
    "/usr/share/doc/modbus-rtu-driver/.\n";

// Extensions tried after "config.", in this order; then "config" itself.
constexpr const char* kExtensions[] = {"json", "toml",   "yaml", "yml", "properties", "props",
                                       "prop", "hcl",    "dotenv", "env", "ini"};

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

std::optional<std::string> process_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

const std::map<std::string, std::string>& builtin_defaults() {
  static const std::map<std::string, std::string> d = {
      {"log.level", "INFO"},     {"log.platformlevel", "debug"}, {"host", "localhost"},         {"port", "80"},
      {"mqtt.host", "localhost"}, {"mqtt.port", "1883"},         {"mqtt.username", "admin"},
      {"rabbit.host", "localhost"}, {"rabbit.port", "5672"},  {"driver.frametrace", "true"},
      // Device health: failures in a row before a device counts as offline (0: never), the
      // longest pause between probes of an offline device (s), a probe's time-out (ms), and the
      // percentage of a line's time its offline devices' probes may take.
      {"driver.offlineafter", "3"}, {"driver.offlineprobemax", "60"}, {"driver.offlineprobetimeout", "0"},
      {"driver.offlineprobeshare", "10"},
      // Report by exception: off ("every"), the default deadband of numeric tags, and the seconds
      // between full points under "change" (0: never).
      {"driver.report", "every"},   {"driver.deadband", "0"},   {"driver.heartbeat", "300"},
      {"mqtt.qos", "0"},           {"buffer.maxbytes", "268435456"}, {"buffer.dir", "./data/spool"},
      // MQTT liveness: keep-alive (s), a round trip asked for after this long without an answer to
      // what was written (ms), the PINGRESP's deadline (ms), TCP_USER_TIMEOUT (ms).
      {"mqtt.keepalive", "60"}, {"mqtt.pingidle", "3000"}, {"mqtt.pingtimeout", "5000"}, {"mqtt.tcpusertimeout", "20000"},
      {"diagnostics.port", "10003"},  // the diagnostics listener's port (with pprof)
      {"driver.asciichartimeout", "1000"},  // Modbus ASCII lines: longest pause inside an answer (ms)
  };
  return d;
}

// Flattens a YAML map into dotted lower-case keys. Null leaves are absent; a list reads as empty text.
void flatten(const YAML::Node& node, const std::string& prefix, std::map<std::string, std::string>& out) {
  for (const auto& member : node) {
    if (!member.first.IsScalar()) continue;
    const std::string key = prefix + lower(member.first.Scalar());
    const YAML::Node& v = member.second;
    if (v.IsMap()) {
      flatten(v, key + ".", out);
    } else if (v.IsScalar()) {
      out[key] = v.Scalar();
    } else if (v.IsSequence()) {
      out[key] = "";
    }
  }
}

std::optional<std::filesystem::path> find_settings_file(const std::filesystem::path& dir) {
  std::error_code ec;
  for (const char* ext : kExtensions) {
    const auto p = dir / (std::string("config.") + ext);
    if (std::filesystem::is_regular_file(p, ec)) return p;
  }
  const auto p = dir / "config";
  if (std::filesystem::is_regular_file(p, ec)) return p;
  return std::nullopt;
}

// Parses the settings file's text into flattened keys, or the text of why it cannot be.
utils::Result<std::map<std::string, std::string>> parse_settings_text(const std::string& text,
                                                                       const std::string& fileName) {
  std::map<std::string, std::string> out;
  try {
    const YAML::Node root = YAML::Load(text);
    if (root.IsNull()) return out;
    if (!root.IsMap()) return utils::Err("While parsing config: " + fileName + " does not hold a map");
    flatten(root, "", out);
  } catch (const std::exception& e) {
    return utils::Err("While parsing config: " + std::string(e.what()));
  }
  return out;
}

// Reads the flattened settings file, or the text of why it cannot be read.
utils::Result<std::map<std::string, std::string>> read_settings_file(const std::filesystem::path& dir) {
  const auto path = find_settings_file(dir);
  if (!path) {
    std::error_code ec;
    const auto abs = std::filesystem::absolute(dir, ec);
    return utils::Err("Config File \"config\" Not Found in \"[" + (ec ? dir : abs).string() + "]\"");
  }
  std::ifstream in(*path, std::ios::binary);
  std::string text;
  if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // yaml-cpp's own text for a file it cannot open.
  if (!in.is_open() || in.bad()) return utils::Err("While parsing config: bad file: " + path->string());
  return parse_settings_text(text, path->string());
}

std::unique_ptr<Settings>& global_slot() {
  static std::unique_ptr<Settings> slot;
  return slot;
}

}  // namespace

Settings::Settings(EnvLookup env) : defaults_(&builtin_defaults()), env_(std::move(env)) {
  if (!env_) env_ = process_env;
}

std::variant<Settings, Settings::Failure> Settings::Load(const std::vector<std::string>& args,
                                                         const std::filesystem::path& etcDir, EnvLookup env) {
  Settings s(std::move(env));
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;  // the rest are arguments, not options
    if (a.size() < 2 || a[0] != '-') continue;
    if (a == "--help" || a == "-h") return Failure{2, kUsage};
    if (a == "--version") return Failure{0, {}};
    if (a[1] != '-') return Failure{2, "unknown shorthand flag: '" + a.substr(1, 1) + "' in " + a + "\n" + kUsage};
    const std::size_t eq = a.find('=');
    const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    if (name != "project") return Failure{2, "unknown flag: --" + name + "\n" + kUsage};
    if (eq != std::string::npos) {
      s.options_["project"] = a.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      s.options_["project"] = args[++i];
    } else {
      return Failure{2, "flag needs an argument: --project\n" + std::string(kUsage)};
    }
  }
  auto file = read_settings_file(etcDir);
  if (!file) return Failure{1, "读取配置, " + file.error()};
  s.file_ = std::move(*file);
  return s;
}

utils::Result<Settings> Settings::FromFileText(const std::string& text, const std::string& fileName, EnvLookup env) {
  auto file = parse_settings_text(text, fileName);
  if (!file) return file.failure();
  Settings s(std::move(env));
  s.file_ = std::move(*file);
  return s;
}

std::optional<std::string> Settings::lookup(std::string_view key) const {
  const std::string k = lower(key);
  if (auto it = options_.find(k); it != options_.end()) return it->second;
  if (auto v = env_(upper(k)); v && !v->empty()) return v;
  if (auto it = file_.find(k); it != file_.end()) return it->second;
  if (auto it = defaults_->find(k); it != defaults_->end()) return it->second;
  if (k == "project") return std::string("default");
  return std::nullopt;
}

std::string Settings::GetString(std::string_view key) const { return lookup(key).value_or(""); }

std::int64_t Settings::GetInt(std::string_view key) const {
  const auto v = lookup(key);
  if (!v || v->empty()) return 0;
  const char* first = v->data();
  const char* last = first + v->size();
  if (*first == '+') ++first;
  std::int64_t i = 0;
  if (auto r = std::from_chars(first, last, i); r.ec == std::errc() && r.ptr == last) return i;
  // A YAML float such as 80.0 reads truncated, as a number of that kind would.
  double d = 0;
  if (auto r = std::from_chars(first, last, d); r.ec == std::errc() && r.ptr == last && std::isfinite(d) &&
                                                std::fabs(d) < 9.2e18) {
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

bool Settings::GetBool(std::string_view key) const {
  const std::string v = lookup(key).value_or("");
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

const Settings& GlobalSettings() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!global_slot()) global_slot().reset(new Settings(Settings::EnvLookup{}));
  });
  return *global_slot();
}

void SetGlobalSettings(Settings settings) { global_slot() = std::make_unique<Settings>(std::move(settings)); }

void StartSettings(int argc, char** argv, std::string_view version) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto loaded = Settings::Load(args);
  if (auto* failure = std::get_if<Settings::Failure>(&loaded)) {
    if (failure->status == 0) {
      std::printf("%.*s\n", static_cast<int>(version.size()), version.data());
    } else if (failure->status == 2) {
      std::fputs(failure->message.c_str(), stderr);
    } else {
      logger::Process().critical("{}", failure->message);
      logger::Process().flush();
    }
    std::exit(failure->status);
  }
  SetGlobalSettings(std::move(std::get<Settings>(loaded)));
}

}  // namespace driver
