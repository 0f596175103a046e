# The areas under src/, lowest first: an area may include and link only the
# areas before it (scripts/check-areas enforces it). An area whose folder does
# not exist yet is skipped.
set(MORVANE_AREAS
  utils events db platform net secrets file_access settings model records
  journal workspace chat tools documents web connections mcp a2a skills
  orchestrator process triggers delegation enterprise updates companion app
  shell commands)

# What the area libraries' precompiled header holds, and the test programs'
# one beside it: headers that most of their files include and that change
# only with the system's packages. The one of ours declares the nlohmann::json
# instances that utils compiles once for all. Of Asio only the headers the
# sources include: all of <boost/asio.hpp> (its date-time timers, serial
# ports, signal sets) costs every batch a third of a second in templates its
# inline functions name, though none of them is used.
set(MORVANE_PCH_HEADERS_asio
  any_io_executor associated_executor async_result awaitable co_spawn detached
  execution execution_context executor_work_guard io_context ip/tcp post query
  read redirect_error steady_timer strand this_coro use_awaitable write)
list(TRANSFORM MORVANE_PCH_HEADERS_asio REPLACE "(.+)" "<boost/asio/\\1.hpp>")
set(MORVANE_PCH_HEADERS_areas
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstdio> <cstdlib> <cstring>
  <expected> <filesystem> <fstream> <functional> <map> <memory> <mutex>
  <optional> <regex> <set> <sstream> <string> <string_view> <thread>
  <unordered_map> <utility> <variant> <vector>
  ${MORVANE_PCH_HEADERS_asio} <fmt/format.h> <nlohmann/json.hpp>
  ${PROJECT_SOURCE_DIR}/src/utils/json/nlohmann_instances.hpp)
set(MORVANE_PCH_HEADERS_tests ${MORVANE_PCH_HEADERS_areas} <gmock/gmock.h> <gtest/gtest.h>)

# morvane_precompiled_headers(<target> areas|tests): the target uses the
# precompiled header of its kind, built once by a target of its own with the
# same flags and reused by every library or test program of the kind.
function(morvane_precompiled_headers target kind)
  if(NOT MORVANE_PRECOMPILED_HEADERS)
    return()
  endif()
  set(host morvane_pch_${kind})
  if(NOT TARGET ${host})
    set(source ${PROJECT_BINARY_DIR}/pch/${kind}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "// Builds the ${kind} precompiled header.\n")
    add_library(${host} OBJECT ${source})
    target_link_libraries(${host} PRIVATE fmt::fmt nlohmann_json::nlohmann_json Boost::headers)
    if(kind STREQUAL "tests")
      target_link_libraries(${host} PRIVATE GTest::gtest GTest::gmock)
      # g++ uses a precompiled header only with the optimisation it was made with.
      target_compile_options(${host} PRIVATE ${MORVANE_TEST_PROGRAM_OPTIONS})
    endif()
    if(MORVANE_TESTING)
      target_compile_definitions(${host} PRIVATE MORVANE_TESTING=1)
    endif()
    target_precompile_headers(${host} PRIVATE ${MORVANE_PCH_HEADERS_${kind}})
    if(CCACHE_PROGRAM)
      # ccache's preprocessor mode needs to see which header was used.
      target_compile_options(${host} PRIVATE -fpch-preprocess)
    endif()
  endif()
  target_precompile_headers(${target} REUSE_FROM ${host})
  if(CCACHE_PROGRAM)
    target_compile_options(${target} PRIVATE -fpch-preprocess)
  endif()
endfunction()

# The targets whose files share batches of MORVANE_LARGE_UNITY_BATCH_SIZE
# instead of MORVANE_UNITY_BATCH_SIZE: a batch pays once for the templates
# its files have in common (the record codecs, JSON's, GoogleTest's). make
# test's build (-Og, no debug information) sets 32, under which the largest
# of them takes 2.2 GB; optimised builds with debug information keep the
# common size.
set(MORVANE_LARGE_UNITY_BATCH_SIZE ${MORVANE_UNITY_BATCH_SIZE} CACHE STRING
    "Source files per unity batch of the targets in MORVANE_LARGE_BATCH_TARGETS")
set(MORVANE_LARGE_BATCH_TARGETS
  morvane_utils morvane_file_access morvane_model morvane_records morvane_workspace morvane_documents
  morvane_web morvane_process morvane_triggers morvane_delegation morvane_enterprise
  test_utils test_file_access test_model test_journal test_documents test_orchestrator test_enterprise)

function(morvane_unity_batch_size target)
  if(target IN_LIST MORVANE_LARGE_BATCH_TARGETS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${MORVANE_LARGE_UNITY_BATCH_SIZE})
  endif()
endfunction()

# A file that names nlohmann::json `json` at namespace scope would hide the
# strict record layer's `json::` from the files after it in a unity batch, so
# it compiles on its own, unless it does so in a namespace of its own, named
# after the file (`namespace morvane::tools::builtin_dispatch_test` in
# builtin_dispatch_test.cpp), which its batch mates never enter.
function(morvane_keep_json_aliases_out_of_batches)
  foreach(source ${ARGN})
    file(STRINGS ${source} aliases REGEX "^ *using (json = )?nlohmann::json;")
    if(aliases)
      get_filename_component(stem ${source} NAME_WE)
      file(STRINGS ${source} own_namespace REGEX "^namespace [a-z0-9_:]+::${stem} {$")
      if(NOT own_namespace)
        set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endif()
  endforeach()
endfunction()

# One library per area under src/<area>/, sources found by glob so that adding
# a file needs no edit here.
function(morvane_area name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # A module's entry is built into its own shared object (morvane_module).
  list(FILTER sources EXCLUDE REGEX "_module_entry\\.cpp$")
  if(NOT sources)
    # An area whose first file has not landed yet.
    add_library(morvane_${name} INTERFACE)
    target_include_directories(morvane_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(morvane_${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  morvane_keep_json_aliases_out_of_batches(${sources})
  add_library(morvane_${name} STATIC ${sources})
  target_include_directories(morvane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(morvane_${name} PUBLIC ${ARG_DEPS})
  if(MORVANE_TESTING)
    target_compile_definitions(morvane_${name} PUBLIC MORVANE_TESTING=1)
  endif()
  morvane_precompiled_headers(morvane_${name} areas)
  morvane_unity_batch_size(morvane_${name})
endfunction()

# morvane_module(<name> <entry source> DEPS ...): lib<name>.so, a module the
# program loads on first use, built beside the program where it looks for it.
function(morvane_module name entry)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_library(${name}_module MODULE ${entry})
  target_include_directories(${name}_module PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name}_module PRIVATE ${ARG_DEPS})
  set_target_properties(${name}_module PROPERTIES
    OUTPUT_NAME ${name}
    PREFIX lib
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/src)
endfunction()

# morvane_test_program(<target>): the compile options every test program shares.
function(morvane_test_program target)
  target_compile_options(${target} PRIVATE ${MORVANE_TEST_PROGRAM_OPTIONS})
endfunction()

# One test program per area under tests/<area>/, every *_test.cpp in it.
function(morvane_area_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # Tests that need a process of their own are programs of their own.
  list(FILTER sources EXCLUDE REGEX "/own_process/")
  if(NOT sources)
    return()
  endif()
  morvane_keep_json_aliases_out_of_batches(${sources})
  add_executable(test_${name} ${sources})
  morvane_test_program(test_${name})
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE morvane_${name} ${ARG_DEPS} morvane_test_patterns GTest::gtest GTest::gmock
                        GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE
    MORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    MORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  morvane_precompiled_headers(test_${name} tests)
  morvane_unity_batch_size(test_${name})
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${name} TIMEOUT 300)
endfunction()

# morvane_keyring_test(<name> <test program target> <gtest filter> <label>):
# runs the suites of `filter` against a private gnome-keyring inside a D-Bus
# session of their own, with HOME and the XDG folders in a fresh temporary
# folder so that no real keyring is ever touched. The suites skip themselves
# unless MORVANE_KEYRING_SESSION is set.
function(morvane_keyring_test name target filter label)
  add_test(NAME ${name}
    COMMAND sh -c [=[
set -e
dir=$(mktemp -d "${TMPDIR:-/tmp}/morvane-keyring.XXXXXX")
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/home" "$dir/data" "$dir/config" "$dir/cache" "$dir/run"
chmod 700 "$dir" "$dir/run"
export HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" XDG_CACHE_HOME="$dir/cache" XDG_RUNTIME_DIR="$dir/run" MORVANE_KEYRING_SESSION=1
unset DBUS_SESSION_BUS_ADDRESS
dbus-run-session -- sh -c 'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null; exec "$0" "$@"' "$1" "--gtest_filter=$2"
]=] keyring-suite $<TARGET_FILE:${target}> "${filter}")
  set_tests_properties(${name} PROPERTIES LABELS ${label} TIMEOUT 120)
endfunction()
