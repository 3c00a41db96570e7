# Writes the program's build information (version, commit, build type) into OUTPUT, run as
# `cmake -DSOURCE_DIR=… -DOUTPUT=… -DVERSION=… -DBUILD_TYPE=… -P BuildInfo.cmake` at every build.
# The file is rewritten only when its content changes, so a build after a commit recompiles this
# one file and relinks the program, and nothing else. Outside a git checkout (or without git) the
# commit is "unknown"; uncommitted changes to tracked files add "-dirty".
set(commit unknown)
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
  if(NOT failed AND head)
    set(commit ${head})
    # No optional locks: a build must never hold the index lock against someone's git command.
    set(ENV{GIT_OPTIONAL_LOCKS} 0)
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE changes RESULT_VARIABLE failed ERROR_QUIET)
    if(NOT failed AND changes)
      string(APPEND commit -dirty)
    endif()
  endif()
endif()
set(content "// Generated at build time by cmake/BuildInfo.cmake.
#include \"build_info.h\"

namespace build_info {
const char* const kVersion = \"v${VERSION}\";
const char* const kCommit = \"${commit}\";
const char* const kBuildType = \"${BUILD_TYPE}\";
}  // namespace build_info
")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
