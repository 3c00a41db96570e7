#pragma once
// Instructions per call of a piece of code, counted by callgrind where valgrind is installed: the
// benchmark runs itself again under valgrind with one phase, which counts only the calls between
// the two collection toggles (warm calls first, so grown buffers and built tables are not counted).
//
//   const benchutil::Phases phases = {{"decode", [] { ... one call ... }}};
//   if (benchutil::RunPhaseIfAsked(argc, argv, phases)) return 0;  // the run under valgrind
//   auto n = benchutil::InstructionsPerCall(argv[0], "decode");   // nullopt without valgrind

#include <valgrind/callgrind.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>

extern char** environ;

namespace benchutil {

using Phases = std::map<std::string, std::function<void()>>;

inline constexpr int kCountedCalls = 100;

// True in the run under valgrind (argv: --count-phase NAME), after the phase has run.
inline bool RunPhaseIfAsked(int argc, char** argv, const Phases& phases) {
  if (argc != 3 || std::strcmp(argv[1], "--count-phase") != 0) return false;
  const auto it = phases.find(argv[2]);
  if (it == phases.end()) std::exit(2);
  it->second();
  it->second();
  CALLGRIND_TOGGLE_COLLECT;
  for (int i = 0; i < kCountedCalls; ++i) it->second();
  CALLGRIND_TOGGLE_COLLECT;
  return true;
}

// Instructions of one call of `phase`, or nullopt when valgrind is missing or the run failed.
inline std::optional<double> InstructionsPerCall(const char* self, const std::string& phase) {
  char out[] = "/tmp/instructions-XXXXXX";
  const int fd = ::mkstemp(out);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  const std::string outArg = std::string("--callgrind-out-file=") + out;
  const char* args[] = {"valgrind", "--tool=callgrind", "--collect-atstart=no", outArg.c_str(), "--log-file=/dev/null",
                        self,       "--count-phase",    phase.c_str(),         nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  std::optional<double> result;
  if (posix_spawnp(&pid, "valgrind", &actions, nullptr, const_cast<char* const*>(args), environ) == 0) {
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      std::ifstream in(out);
      for (std::string line; std::getline(in, line);) {
        if (line.rfind("totals:", 0) == 0 || line.rfind("summary:", 0) == 0) {
          result = std::strtod(line.c_str() + line.find(':') + 1, nullptr) / kCountedCalls;
          break;
        }
      }
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  ::unlink(out);
  return result;
}

}  // namespace benchutil
