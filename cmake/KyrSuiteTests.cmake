# Writes LIST: one CTest test per GoogleTest suite of PROGRAM, which runs the suite's cases in one process.
# Run after each link of a test program made by kyr_tests(... PER_SUITE).
#   cmake -D PROGRAM=<test program> -D LIST=<file> -D TIMEOUT=<s> -D LABELS=<label,label...> [-D FIRST=<regex>]
#         -P KyrSuiteTests.cmake
# Suites whose names match FIRST are started before the others.
execute_process(COMMAND ${PROGRAM} --gtest_list_tests
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE result
  TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${result}): ${errors}")
endif()
string(REPLACE "," ";" labels "${LABELS}")
string(REPLACE "\n" ";" lines "${listing}")
set(content "")
foreach(line IN LISTS lines)
  # A suite starts at the first column and ends in "."; a parameterised one names its type after a "#".
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( +#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    string(APPEND content
      "add_test([=[${suite}]=] [==[${PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([=[${suite}]=] PROPERTIES TIMEOUT ${TIMEOUT} LABELS \"${labels}\""
      " ENVIRONMENT LC_ALL=C.UTF-8)\n")
    if(FIRST AND suite MATCHES "${FIRST}")
      string(APPEND content "set_tests_properties([=[${suite}]=] PROPERTIES COST 1000)\n")
    endif()
  endif()
endforeach()
if(content STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} lists no test suites")
endif()
file(WRITE "${LIST}" "${content}")
