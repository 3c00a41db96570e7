/*
 * Tests how Settings combines command-line arguments, an environment lookup, a settings file found
 * in an etc/ directory and built-in defaults, and the readers built on it for TLS options,
 * identity and the platform log level. The fixture gives each test a scratch directory, whose etc/
 * folder is the directory Load searches, and a map env_ that stands in for the process
 * environment. Load reads both again on every call, so a test rewrites config.yaml or reassigns
 * env_ and then loads again. loadOk turns a Failure into a test failure; load hands the Failure to
 * the tests that expect one.
 */
#include "driver/identity.h"
#include "driver/platform_level.h"
#include "driver/settings.h"

#include "support/process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using driver::Settings;

// A scratch working directory with an etc/ folder, and an environment of our own.
class SettingsTest : public testing::Test {
 protected:
  // etc/ must exist before write() opens files in it, because an ofstream does not create missing
  // directories and would write nothing.
  void SetUp() override { std::filesystem::create_directory(etc()); }

  std::string etc() const { return dir_.file("etc"); }
  // The default ofstream mode truncates, so each call replaces the whole file and case loops can
  // reuse one file name.
  void write(const std::string& name, const std::string& content) {
    std::ofstream(etc() + "/" + name) << content;
  }
  // The lambda captures this rather than a copy of the map, so env_ is read at lookup time and the
  // fixture must outlive any holder of the lookup.
  Settings::EnvLookup env() const {
    return [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
  }
  std::variant<Settings, Settings::Failure> load(const std::vector<std::string>& args) {
    return Settings::Load(args, etc(), env());
  }
  // If Load failed, its status and message are recorded first; std::get then throws
  // bad_variant_access, which ends the test there instead of handing back a Settings that does not
  // exist.
  Settings loadOk(const std::vector<std::string>& args = {}) {
    auto r = load(args);
    if (auto* f = std::get_if<Settings::Failure>(&r)) ADD_FAILURE() << f->status << " " << f->message;
    return std::get<Settings>(std::move(r));
  }

  testsupport::TempDir dir_;
  std::map<std::string, std::string> env_;
};

// Precedence runs option, then environment, then file, then built-in default. Environment names
// are the key upper-cased with its dots kept, so "driver.sendMethod" is looked up as
// DRIVER.SENDMETHOD and DRIVER_ID is never consulted. An empty environment value counts as unset,
// but a quoted empty file value is a real value. A null YAML leaf falls back to the default, and
// arguments after "--" are not parsed as options.
TEST_F(SettingsTest, Precedence) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string file;
    std::string key;
    std::string want;
  };
  const std::string fileProject = "project: filep\n";
  const Case cases[] = {
      {"option beats environment and file", {"--project", "plant7"}, {{"PROJECT", "envp"}}, fileProject, "project",
       "plant7"},
      {"option with equals sign", {"--project=plant8"}, {{"PROJECT", "envp"}}, fileProject, "project", "plant8"},
      {"environment beats file", {}, {{"PROJECT", "envp"}}, fileProject, "project", "envp"},
      {"empty environment counts as unset", {}, {{"PROJECT", ""}}, fileProject, "project", "filep"},
      {"empty file value is read as empty", {}, {}, "project: \"\"\n", "project", ""},
      {"option default last", {}, {}, "other: 1\n", "project", "default"},
      {"dotted environment name", {}, {{"DRIVER.ID", "env-id"}}, "driver:\n  id: file-id\n", "driver.id", "env-id"},
      {"underscore environment name is ignored", {}, {{"DRIVER_ID", "env-id"}}, "driver:\n  id: file-id\n",
       "driver.id", "file-id"},
      {"file keys are case-insensitive", {}, {}, "Driver:\n  SENDMETHOD: rabbit\n", "driver.sendMethod", "rabbit"},
      {"environment of a camel-case key", {}, {{"DRIVER.SENDMETHOD", "rabbit"}}, "", "driver.sendMethod", "rabbit"},
      {"file beats default", {}, {}, "mqtt:\n  host: broker.local\n", "mqtt.host", "broker.local"},
      {"default host", {}, {}, "", "mqtt.host", "localhost"},
      {"default user name", {}, {}, "", "mqtt.username", "admin"},
      {"default level", {}, {}, "", "log.level", "INFO"},
      {"no default", {}, {}, "", "mqtt.password", ""},
      {"null leaf falls back to default", {}, {}, "rabbit:\n  host:\n", "rabbit.host", "localhost"},
      {"arguments after -- are no options", {"--", "--project=x"}, {}, "", "project", "default"},
  };
  for (const auto& c : cases) {
    // Both the environment and the file are replaced per case, so no case inherits another's
    // settings.
    env_ = c.env;
    write("config.yaml", c.file);
    EXPECT_EQ(loadOk(c.args).GetString(c.key), c.want) << c.name;
  }
}

// Each link's TLS switch and companions, off when nothing sets them; environment beats the file.
TEST_F(SettingsTest, TlsOptionsPerLink) {
  // The prefix "" reads the top-level tls block and "mqtt" reads mqtt.tls. TLS.INSECURE turns
  // insecure on for the platform but not for mqtt, so a link does not inherit the top-level
  // values. The environment's MQTT.TLS.ENABLED=true overrides the file's false.
  env_ = {{"MQTT.TLS.ENABLED", "true"}, {"MQTT.TLS.CA", "/env/ca.pem"}, {"TLS.INSECURE", "1"}};
  write("config.yaml",
        "tls:\n  enabled: true\n  cert: /f/c.pem\n  key: /f/c.key\n"
        "mqtt:\n  tls:\n    enabled: false\n    ca: /file/ca.pem\n");
  const Settings s = loadOk();
  const tls::Options platform = driver::ReadTlsOptions(s, "");
  EXPECT_TRUE(platform.enabled);
  EXPECT_TRUE(platform.insecure);
  EXPECT_EQ(platform.cert, "/f/c.pem");
  EXPECT_EQ(platform.key, "/f/c.key");
  // The only ca in the file belongs to mqtt, so the platform's ca stays empty.
  EXPECT_EQ(platform.ca, "");
  const tls::Options mqtt = driver::ReadTlsOptions(s, "mqtt");
  EXPECT_TRUE(mqtt.enabled);
  EXPECT_EQ(mqtt.ca, "/env/ca.pem");
  EXPECT_FALSE(mqtt.insecure);
  // Nothing names rabbit's TLS anywhere, so every field comes back off or empty.
  const tls::Options rabbit = driver::ReadTlsOptions(s, "rabbit");
  EXPECT_FALSE(rabbit.enabled);
  EXPECT_TRUE(rabbit.ca.empty() && rabbit.cert.empty() && rabbit.key.empty() && !rabbit.insecure);
}

// GetInt truncates the float-valued 80.0 to 80 and keeps a negative sign, while a missing key with
// no default reads as 0. GetBool takes "t" as true and gives false for a key that is absent or not
// a boolean.
TEST_F(SettingsTest, TypedReads) {
  env_ = {{"MQTT.PORT", "abc"}, {"PPROF", "true"}};
  write("config.yaml", "port: 8080\nrabbit:\n  port: 80.0\ndriver:\n  timeout: -3\n  distributed: t\n");
  const Settings s = loadOk();
  EXPECT_EQ(s.GetInt("port"), 8080);
  EXPECT_EQ(s.GetInt("rabbit.port"), 80);
  EXPECT_EQ(s.GetInt("driver.timeout"), -3);
  EXPECT_EQ(s.GetInt("mqtt.port"), 0);  // non-numeric text reads as 0, no fall-back
  EXPECT_EQ(s.GetInt("driver.idle"), 0);
  EXPECT_TRUE(s.GetBool("pprof"));
  EXPECT_TRUE(s.GetBool("driver.distributed"));
  EXPECT_FALSE(s.GetBool("driver.id"));
  EXPECT_TRUE(s.GetBool("driver.frameTrace"));  // built-in default
}

// frameTrace is true by default, so both ways of turning it off are checked: the upper-cased
// environment name and the camel-case file key.
TEST_F(SettingsTest, FrameTraceSwitchedOff) {
  write("config.yaml", "driver:\n  id: d\n");
  env_ = {{"DRIVER.FRAMETRACE", "false"}};
  EXPECT_FALSE(loadOk().GetBool("driver.frameTrace"));
  // The environment is cleared so it cannot mask the file value checked next.
  env_ = {};
  write("config.yaml", "driver:\n  frameTrace: false\n");
  EXPECT_FALSE(loadOk().GetBool("driver.frameTrace"));
}

// config.json is chosen over config.yaml when both exist. With neither present, config.ini is
// chosen over the bare config, and its text is still parsed as YAML.
TEST_F(SettingsTest, SettingsFileSearchOrder) {
  write("config.yaml", "driver:\n  id: from-yaml\n");
  write("config.json", R"({"driver": {"id": "from-json"}})");
  EXPECT_EQ(loadOk().GetString("driver.id"), "from-json");
  std::filesystem::remove(etc() + "/config.json");
  std::filesystem::remove(etc() + "/config.yaml");
  write("config", "driver:\n  id: bare\n");
  write("config.ini", "driver:\n  id: ini-read-as-yaml\n");
  EXPECT_EQ(loadOk().GetString("driver.id"), "ini-read-as-yaml");
  std::filesystem::remove(etc() + "/config.ini");
  EXPECT_EQ(loadOk().GetString("driver.id"), "bare");
}

// The file's text read from memory goes the file's way: same keys, same refusals; an empty file is
// no settings at all.
TEST_F(SettingsTest, FileTextReadsAsTheFileDoes) {
  // The text exercises case folding of nested keys (Driver/ID), a float port, a sequence, a null
  // and a key that only has a default.
  const std::string text = "Driver:\n  ID: nested\nmqtt:\n  port: 80.0\nlist: [1, 2]\nnothing: ~\n";
  write("config.yaml", text);
  const Settings fromFile = loadOk();
  // The name passed here is the one that appears in error messages, as the refusal below shows.
  auto fromText = Settings::FromFileText(text, "config.yaml", env());
  ASSERT_TRUE(fromText) << fromText.error();
  for (const char* key : {"driver.id", "mqtt.port", "list", "nothing", "log.level"}) {
    EXPECT_EQ(fromText->GetString(key), fromFile.GetString(key)) << key;
  }
  EXPECT_EQ(fromText->GetInt("mqtt.port"), 80);

  // An empty file loads without error and supplies no values, so mqtt.port reads its default
  // "1883".
  write("config.yaml", "");
  EXPECT_EQ(loadOk().GetString("mqtt.port"), "1883");
  // A top-level sequence is not a map and is refused, with the given name in the message.
  auto refused = Settings::FromFileText("- a\n", "here.yaml", env());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "While parsing config: here.yaml does not hold a map");
}

// Status 2 covers argument problems, --help included; 1 covers a missing or unreadable settings
// file. 0 is for --version, which is answered before any settings file is searched for.
TEST_F(SettingsTest, Failures) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* file;  // nullptr: no settings file
    int status;
    const char* message_start;
  };
  const Case cases[] = {
      {"unknown option", {"--verbose"}, "a: 1\n", 2, "unknown flag: --verbose"},
      {"single dash", {"-project", "x"}, "a: 1\n", 2, "unknown shorthand flag: 'p' in -project"},
      {"missing value", {"--project"}, "a: 1\n", 2, "flag needs an argument: --project"},
      {"help", {"--help"}, "a: 1\n", 2, "Usage of modbus-rtu-driver:"},
      {"version, no settings file needed", {"--project", "p", "--version"}, nullptr, 0, ""},
      {"no settings file", {}, nullptr, 1, "读取配置, Config File \"config\" Not Found in"},
      {"bad yaml", {}, "driver: [unclosed\n", 1, "读取配置, While parsing config:"},
      {"not a map", {}, "- a\n- b\n", 1, "读取配置, While parsing config:"},
  };
  for (const auto& c : cases) {
    // The file is removed first so that a nullptr case really has no settings file, even after
    // earlier cases wrote one.
    std::filesystem::remove(etc() + "/config.yaml");
    if (c.file) write("config.yaml", c.file);
    auto r = load(c.args);
    auto* f = std::get_if<Settings::Failure>(&r);
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(f->status, c.status) << c.name;
    // rfind from position 0 can only match at the start, so this is a prefix test, and the empty
    // prefix of the version case matches any message.
    EXPECT_EQ(f->message.rfind(c.message_start, 0), 0u) << c.name << ": " << f->message;
  }
}

// The start-up ends the process itself: statuses and texts seen from outside.
TEST_F(SettingsTest, StartupExitStatuses) {
  // Forked at the statement: a re-run child would leave its own scratch folder behind.
  GTEST_FLAG_SET(death_test_style, "fast");
  // StartSettings ends the process itself, so each start runs in a forked child. That child
  // changes into the scratch folder, whose etc/ holds the settings file; a failed chdir exits 99
  // so it cannot pass for an expected status.
  const std::string dir = dir_.path();
  // The argument strings are copies owned by the lambda, and argv points into them, so they live
  // as long as the call to StartSettings.
  auto start = [&dir](std::vector<std::string> args) {
    if (chdir(dir.c_str()) != 0) std::exit(99);
    std::vector<char*> argv;
    std::string program = "modbus-rtu-driver";
    argv.push_back(program.data());
    for (auto& a : args) argv.push_back(a.data());
    driver::StartSettings(static_cast<int>(argv.size()), argv.data(), "modbus-rtu-driver vX");
    // Falling through means StartSettings returned normally, which the last expectation requires
    // when a valid settings file is present.
    std::exit(0);
  };
  EXPECT_EXIT(start({"--bogus"}), testing::ExitedWithCode(2), "unknown flag: --bogus");
  // The brackets are escaped because the expected text is a regular expression matched against the
  // child's stderr.
  EXPECT_EXIT(start({}), testing::ExitedWithCode(1), "\\[critical\\] 读取配置, Config File");
  write("config.yaml", "driver:\n  id: d1\n");
  EXPECT_EXIT(start({"--project", "p"}), testing::ExitedWithCode(0), "");
}

// The file's empty project becomes "default" in the identity, while host falls back to its default
// and port and sendMethod are taken as written, upper case kept.
TEST_F(SettingsTest, Identity) {
  write("config.yaml", "driver:\n  id: d1\n  name: n1\n  sendMethod: RABBIT\nproject: \"\"\nport: 8080\n");
  auto id = driver::ReadIdentity(loadOk());
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ(id->projectID, "default");
  EXPECT_EQ(id->sendMethod, "RABBIT");
  EXPECT_EQ(id->host, "localhost");
  EXPECT_EQ(id->port, 8080);
  EXPECT_EQ(id->logLevel, "INFO");

  // Each id must be a lower-case version-4 UUID, with version nibble 4 and variant nibble 8, 9, a
  // or b. All 100 must differ.
  const std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string s = driver::NewServiceId();
    EXPECT_TRUE(std::regex_match(s, v4)) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 100u);

  // A missing name, a missing id and an empty id all fail with the same message.
  for (const char* file : {"driver:\n  id: d1\n", "driver:\n  name: n1\n", "driver:\n  id: \"\"\n  name: n1\n"}) {
    write("config.yaml", file);
    auto bad = driver::ReadIdentity(loadOk());
    ASSERT_FALSE(bad.ok()) << file;
    EXPECT_EQ(bad.error(), "驱动id或name不能为空") << file;
  }
}

// The word and the key name (platformlevel) are read case-insensitively. "fatal" maps to off and
// "trace" to debug. An unknown or empty word yields debug together with a problem text; an absent
// key yields debug with no problem.
TEST_F(SettingsTest, PlatformLevelWords) {
  using driver::PlatformLevel;
  struct Case {
    const char* file;  // the settings file's text
    PlatformLevel want;
    bool problem;
  };
  const Case cases[] = {
      {"", PlatformLevel::kDebug, false},  // the default: every record
      {"log:\n  platformLevel: INFO\n", PlatformLevel::kInfo, false},
      {"log:\n  platformlevel: Warning\n", PlatformLevel::kWarn, false},
      {"log:\n  platformLevel: error\n", PlatformLevel::kError, false},
      {"log:\n  platformLevel: off\n", PlatformLevel::kOff, false},
      {"log:\n  platformLevel: fatal\n", PlatformLevel::kOff, false},
      {"log:\n  platformLevel: trace\n", PlatformLevel::kDebug, false},
      {"log:\n  platformLevel: quiet\n", PlatformLevel::kDebug, true},
      {"log:\n  platformLevel: \"\"\n", PlatformLevel::kDebug, true},
  };
  for (const Case& c : cases) {
    write("config.yaml", c.file);
    const driver::PlatformLevelRead read = driver::ReadPlatformLevel(loadOk());
    EXPECT_EQ(read.level, c.want) << c.file;
    EXPECT_EQ(read.problem.has_value(), c.problem) << c.file;
  }
  // The problem text quotes the rejected word and names the level used instead.
  write("config.yaml", "log:\n  platformLevel: quiet\n");
  EXPECT_EQ(driver::ReadPlatformLevel(loadOk()).problem,
            "配置项 log.platformLevel 的值 \"quiet\" 无效(应为 debug、info、warn、error 或 off),按 debug 处理");
  // The environment wins over the file, as for every key.
  env_["LOG.PLATFORMLEVEL"] = "info";
  EXPECT_EQ(driver::ReadPlatformLevel(loadOk()).level, PlatformLevel::kInfo);
}

}  // namespace
