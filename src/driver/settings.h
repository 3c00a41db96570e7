#pragma once
// Process settings: one store, filled once at start-up from the command line, the environment and the
// settings file ./etc/config.*, read-only afterwards (so reads need no lock).
//
// A read of key k (dotted, case-insensitive) looks, first match wins, at
//   1. the command-line option of that name, if given (only "project" is an option);
//   2. the environment variable named by k in upper case with the dots kept ("DRIVER.ID"); a set but
//      empty variable counts as unset;
//   3. the settings file (always parsed as YAML, nested maps flattened to dotted keys);
//   4. the built-in default;
//   5. for "project" only, the option's default "default".

#include "utils/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace driver {

class Settings {
 public:
  // Looks an environment variable up; nullopt when unset.
  using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

  // Outcome of Load when the process must end: `status` 2 for a command line the parser rejects (or a
  // request for help: `message` is then the usage), 1 for a fatal record with `message`, 0 for a
  // request for the version (`--version`; no settings file is read).
  struct Failure {
    int status = 1;
    std::string message;
  };

  // Parses `args` (the arguments after the program name), then reads the first settings file found
  // in `etcDir`. `env` defaults to the process environment.
  static std::variant<Settings, Failure> Load(const std::vector<std::string>& args,
                                              const std::filesystem::path& etcDir = "./etc/",
                                              EnvLookup env = {});

  // The settings file's step of Load on text already read: `text` parsed as YAML and flattened, no
  // command-line options. `fileName` names the file in error texts.
  static utils::Result<Settings> FromFileText(const std::string& text, const std::string& fileName,
                                              EnvLookup env = {});

  // Reads converting to the kind asked for: a non-numeric text reads as 0, a text flag is true for
  // 1, t, T, TRUE, true, True. Keys without any value read as "", 0, false.
  std::string GetString(std::string_view key) const;
  std::int64_t GetInt(std::string_view key) const;
  bool GetBool(std::string_view key) const;

 private:
  // Built-in defaults and the environment only.
  explicit Settings(EnvLookup env);
  friend const Settings& GlobalSettings();

  std::optional<std::string> lookup(std::string_view key) const;

  std::map<std::string, std::string> options_;   // given options, lower-case keys
  std::map<std::string, std::string> file_;      // flattened settings file, lower-case keys
  // The built-in defaults (one table for the process, never copied), lower-case keys.
  const std::map<std::string, std::string>* defaults_;
  EnvLookup env_;
};

// The settings start-up: loads the process-wide store from argv, ./etc/ and the environment, or ends
// the process (usage and status 2, a fatal record on the process-wide logger and status 1, or
// `version` on standard output and status 0 for `--version`).
void StartSettings(int argc, char** argv, std::string_view version);

// The process-wide store; built-in defaults and the environment only before StartSettings.
const Settings& GlobalSettings();
// Replaces the process-wide store. Only while no other thread reads it: at start-up, or in tests.
void SetGlobalSettings(Settings settings);

}  // namespace driver
