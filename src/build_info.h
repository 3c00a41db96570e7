#pragma once

// What the program was built from, generated at build time into the program alone (never into a
// library, so a new commit recompiles one small file): the version ("v" + the project's version),
// the commit (12 hex digits, "-dirty" with uncommitted changes, "unknown" outside a git
// checkout) and the build type.
namespace build_info {
extern const char* const kVersion;
extern const char* const kCommit;
extern const char* const kBuildType;
}  // namespace build_info
