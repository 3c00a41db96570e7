# Build helpers shared by every folder.

# Adds every subfolder of DIR (recursively, parents first) that has a CMakeLists.txt; a second
# argument EXCLUDE_FROM_ALL builds their targets only when something else needs them.
function(mrd_add_subdirectories dir)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${dir}/*/CMakeLists.txt")
  list(SORT lists)
  foreach(l IN LISTS lists)
    get_filename_component(d "${l}" DIRECTORY)
    add_subdirectory("${d}" ${ARGN})
  endforeach()
endfunction()

# mrd_library(NAME [DEPS targets...])
# A static library from every .cpp in the current folder (not recursive). Headers are included
# as "<folder below src>/<file>.h", so src/ is the public include root.
function(mrd_library name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/src")
    target_link_libraries(${name} PUBLIC Threads::Threads ${A_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${CMAKE_SOURCE_DIR}/src")
    target_link_libraries(${name} INTERFACE Threads::Threads ${A_DEPS})
  endif()
endfunction()

# mrd_test(NAME SOURCES files... [LIBS targets...] [LABELS labels...] [TIMEOUT s] [ONE_PROCESS])
# A GoogleTest program; each test case becomes one ctest test carrying LABELS
# ("unit": no outside process, runs under the sanitizers too; "integration": real peers
# such as socat, brokers or simulators; "e2e": the whole driver process). With ONE_PROCESS the
# whole program is one ctest test named NAME, for cases that share a peer slow to start.
function(mrd_test name)
  cmake_parse_arguments(A "ONE_PROCESS" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  # The sanitizer build runs the unit tests only: the others stay declared (folders may add to
  # their targets) but are neither built by default nor registered.
  set(skip OFF)
  if(MRD_UNIT_TESTS_ONLY AND NOT "unit" IN_LIST A_LABELS)
    set(skip ON)
  endif()
  if(skip)
    add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
  else()
    add_executable(${name} ${A_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/src" "${CMAKE_SOURCE_DIR}/tests")
  if(skip)
    return()
  endif()
  if(A_ONE_PROCESS)
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY "${CMAKE_BINARY_DIR}")
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT})
    return()
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY "${CMAKE_BINARY_DIR}"
    PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()
