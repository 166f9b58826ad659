# Helpers every component's CMakeLists.txt uses, so that all of them build, test and export alike.
#
# kyr_library(<target> SHARED|STATIC|MODULE
#             [OUTPUT_NAME <file name without lib/.so>] [SUFFIX <suffix>] [PREFIX <prefix>]
#             [SOURCE_DIRS <dirs>...] [SOURCES <files>...]
#             [PUBLIC_INCLUDE <dirs>...] [PRIVATE_INCLUDE <dirs>...]
#             [PUBLIC_LINK <targets>...] [PRIVATE_LINK <targets>...])
#   Builds every *.cpp of SOURCE_DIRS (relative to the calling folder) but *_test.cpp and *_bench.cpp.
#
# kyr_tests(<name> [SOURCE_DIRS <dirs>...] [SOURCES <files>...] [LINK <targets>...] [TIMEOUT <s>]
#           [LABELS <labels>...] [PER_SUITE] [FIRST <regex>])
#   One test program <name> from every *_test.cpp of SOURCE_DIRS; each GoogleTest case becomes a CTest
#   test with a time-out (default 120 s) and the label <name> (and LABELS), run under C.UTF-8.
#   PER_SUITE: each GoogleTest suite becomes one CTest test instead (named after the suite, its cases run
#   in one process), for programs whose every case pays for starting the process and its peers; TIMEOUT
#   then bounds the whole suite.
#   FIRST: tests (or suites) whose names match the regex are started before the others: the long ones, so
#   that a parallel run does not end waiting for one of them alone (CTest learns every test's time only after
#   a first run in the tree).
#
# kyr_benchmark(<name> SOURCES <files>... [LINK <targets>...])
#   A Google Benchmark program under bench/ (built only when the library is there; never run by ctest).
#
# Libraries of several sources and every test program parse the standard headers (and the test framework,
# the logger) once per target through a precompiled header instead of once per source: most of a test
# source's compile time went there. KYR_PCH=OFF builds without, to check that each source still includes
# what it uses.

# The folder of this file: kyr_tests runs the scripts beside it at build time.
set(KYR_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

option(KYR_PCH "Precompile the common headers of libraries and test programs" ON)
set(KYR_PCH_STANDARD
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <functional> <map> <memory>
  <mutex> <set> <sstream> <stdexcept> <string> <thread> <unordered_map> <utility> <vector>)
set(KYR_PCH_TESTS ${KYR_PCH_STANDARD} <fstream> <future> <gtest/gtest.h> <log4cxx/logger.h>)
# Below this many sources a target's own precompiled header costs more than it saves.
set(KYR_PCH_MIN_SOURCES 6)

# Test programs and libraries compile their sources a few at a time as one unit: the project's own headers,
# and the templates and inline functions every source instantiates from them, are then parsed and compiled
# once per batch instead of once per source. Sixteen to a batch took a sixth less compile time than eight; a
# batch stays that small so that a change to one source recompiles only its neighbours. KYR_UNITY=OFF compiles each source alone, to check that each still stands alone.
option(KYR_UNITY "Compile the sources of libraries and test programs in batches" ON)
set(KYR_UNITY_BATCH 16 CACHE STRING "Sources per batch of a unity build")

# kyr_unity(<target>): the target's sources in batches, where KYR_UNITY is on.
function(kyr_unity target)
  if(KYR_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KYR_UNITY_BATCH})
    # A class of a source that holds a member of a file-local type is defined in that source alone; the
    # warning is for headers, and a batch includes its sources as if they were.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# kyr_test_only(<target>): code that only tests run (test programs, stand-ins) keeps line tables as its debug
# information: a failure's stack still names files and lines, and template-heavy sources compile in about half
# the time they take with full debug information.
# In the default build the test programs' own code is not optimised either: a test spends its time in the
# code under test, which keeps -O2, while its macro- and table-heavy sources compile in about two thirds of
# the time. The sanitizer tree builds the same test code unoptimised too; the ThreadSanitizer tree keeps its
# -O1, under which its tests' timing is known.
function(kyr_test_only target)
  target_compile_options(${target} PRIVATE $<$<OR:$<CONFIG:Debug>,$<CONFIG:RelWithDebInfo>>:-g1>)
  if(NOT KYR_TSAN)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O0>)
  endif()
endfunction()

# kyr_precompile(<target> <headers>...): the headers precompiled for the target's C++ sources.
function(kyr_precompile target)
  if(NOT KYR_PCH)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  list(LENGTH sources count)
  if(count LESS KYR_PCH_MIN_SOURCES)
    return()
  endif()
  set(headers)
  foreach(header IN LISTS ARGN)
    list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
  endforeach()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

function(kyr_library target type)
  cmake_parse_arguments(A "" "OUTPUT_NAME;SUFFIX;PREFIX"
    "SOURCE_DIRS;SOURCES;PUBLIC_INCLUDE;PRIVATE_INCLUDE;PUBLIC_LINK;PRIVATE_LINK" ${ARGN})
  set(sources ${A_SOURCES})
  foreach(dir IN LISTS A_SOURCE_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.c)
    list(FILTER found EXCLUDE REGEX "_(test|bench)\\.cpp$")
    list(APPEND sources ${found})
  endforeach()
  if(NOT sources)
    message(STATUS "${target}: no sources yet, not built")
    return()
  endif()
  add_library(${target} ${type} ${sources})
  foreach(dir IN LISTS A_PUBLIC_INCLUDE)
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
  endforeach()
  foreach(dir IN LISTS A_PRIVATE_INCLUDE)
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
  endforeach()
  target_link_libraries(${target} PUBLIC ${A_PUBLIC_LINK} PRIVATE ${A_PRIVATE_LINK})
  set(pch ${KYR_PCH_STANDARD})
  if("kyr::log4cxx" IN_LIST A_PUBLIC_LINK OR "kyr::log4cxx" IN_LIST A_PRIVATE_LINK)
    list(APPEND pch <log4cxx/logger.h>)
  endif()
  kyr_precompile(${target} ${pch})
  kyr_unity(${target})
  if(A_OUTPUT_NAME)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME})
  endif()
  if(DEFINED A_PREFIX)
    set_target_properties(${target} PROPERTIES PREFIX "${A_PREFIX}")
  endif()
  if(DEFINED A_SUFFIX)
    set_target_properties(${target} PROPERTIES SUFFIX "${A_SUFFIX}")
  endif()
endfunction()

function(kyr_tests name)
  cmake_parse_arguments(A "PER_SUITE" "TIMEOUT;FIRST" "SOURCE_DIRS;SOURCES;LINK;LABELS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  set(sources ${A_SOURCES})
  foreach(dir IN LISTS A_SOURCE_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp)
    list(APPEND sources ${found})
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${A_LINK} kyr_testing)
  set(pch ${KYR_PCH_TESTS})
  # The stand-in server's and the stand-in modelling system's test interfaces speak JSON: every source that
  # drives them parses the JSON library's large header.
  if("kyrstandin" IN_LIST A_LINK OR "velmohost" IN_LIST A_LINK)
    list(APPEND pch <nlohmann/json.hpp>)
  endif()
  kyr_precompile(${name} ${pch})
  kyr_unity(${name})
  kyr_test_only(${name})
  if(A_PER_SUITE)
    # The suites are listed after each link, as the discovered cases are; CTest reads the list if it is there.
    set(list ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
    string(REPLACE ";" "," labels "${name};${A_LABELS}")
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -D PROGRAM=$<TARGET_FILE:${name}> -D LIST=${list} -D TIMEOUT=${A_TIMEOUT}
              -D LABELS=${labels} -D FIRST=${A_FIRST} -P ${KYR_CMAKE_DIR}/KyrSuiteTests.cmake
      VERBATIM)
    set(include ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites_include.cmake)
    # Until the program is built, one failing test says so, rather than no tests at all.
    file(WRITE ${include}
      "if(EXISTS \"${list}\")\n"
      "  include(\"${list}\")\n"
      "else()\n"
      "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\n"
      "  set_tests_properties(${name}_NOT_BUILT PROPERTIES LABELS \"${name};${A_LABELS}\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
    return()
  endif()
  # One environment entry only: discovered tests' properties are split at every ";", so a second entry would
  # become a property of its own. The tests know the source tree from kyr_testing, built in.
  # Parameterised tests keep their index in the name: a table row's printed value is a byte dump of
  # addresses for most rows, which would name the test differently in every build.
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    NO_PRETTY_VALUES
    PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS ${name} ENVIRONMENT "LC_ALL=C.UTF-8")
  if(A_LABELS OR A_FIRST)
    # Discovered tests take one value per property, so further labels (and the cost that starts a long test
    # first) are set by a script that CTest runs after the discovered tests are defined.
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
    file(WRITE ${script}
      "file(GLOB lists \"${CMAKE_CURRENT_BINARY_DIR}/${name}*_tests.cmake\")\n"
      "foreach(list IN LISTS lists)\n"
      "  file(STRINGS \"\${list}\" lines REGEX \"^add_test\")\n"
      "  foreach(line IN LISTS lines)\n"
      "    string(REGEX MATCH \"^add_test\\\\(\\\\[=\\\\[([^]]*)\\\\]=\\\\]\" found \"\${line}\")\n"
      "    if(NOT found)\n"
      "      continue()\n"
      "    endif()\n"
      "    set(test \"\${CMAKE_MATCH_1}\")\n")
    if(A_LABELS)
      file(APPEND ${script}
        "    set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${name};${A_LABELS}\")\n")
    endif()
    if(A_FIRST)
      file(APPEND ${script}
        "    if(test MATCHES [==[${A_FIRST}]==])\n"
        "      set_tests_properties(\"\${test}\" PROPERTIES COST 1000)\n"
        "    endif()\n")
    endif()
    file(APPEND ${script}
      "  endforeach()\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endfunction()

function(kyr_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;LINK" ${ARGN})
  if(NOT TARGET benchmark::benchmark)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LINK} benchmark::benchmark_main)
endfunction()
