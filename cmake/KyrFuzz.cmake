# Fuzz targets: programs built with clang's libFuzzer in projects of their own (a component's fuzz folders),
# apart from the main build, which uses g++. Only the sanitizer tree has them, and only with clang++ there.
#
# kyr_fuzz_test(<test> FOLDER <folder> TARGET <target> SECONDS <s> SEEDS <folder> [OPTIONS <option>...])
#   The test <test> runs <target> of the project in FOLDER for SECONDS, from the seeds in SEEDS (both
#   relative to the calling folder) and the corpus its earlier runs in this tree saved; OPTIONS go to
#   libFuzzer as well. Any crash, sanitizer report, leak, hang (10 s for one input) or more than 2 GB held
#   fails it.
#
# kyr_fuzz_build()
#   Called once after every component: builds every project that kyr_fuzz_test named, as one step of the
#   tree's build. Built at test time instead, they were compiled anew at every run of the suite, outside
#   the compiler cache and in a test's time-out.

find_program(KYR_CLANGXX clang++)
set(KYR_FUZZ OFF)
if(KYR_SANITIZE AND KYR_CLANGXX)
  set(KYR_FUZZ ON)
endif()
set(KYR_FUZZ_DIR ${CMAKE_BINARY_DIR}/fuzz)
set_property(GLOBAL PROPERTY KYR_FUZZ_FOLDERS "")

function(kyr_fuzz_test name)
  if(NOT KYR_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "FOLDER;TARGET;SECONDS;SEEDS" "OPTIONS" ${ARGN})
  get_filename_component(folder ${A_FOLDER} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  get_property(folders GLOBAL PROPERTY KYR_FUZZ_FOLDERS)
  if(NOT folder IN_LIST folders)
    set_property(GLOBAL APPEND PROPERTY KYR_FUZZ_FOLDERS ${folder})
  endif()
  # What the runs find is kept for the next run in this tree; a clean tree starts from the seeds alone.
  set(corpus ${KYR_FUZZ_DIR}/corpus/${name})
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME ${name}
    COMMAND ${KYR_FUZZ_DIR}/bin/${A_TARGET} -max_total_time=${A_SECONDS} -rss_limit_mb=2048 -timeout=10
      -print_final_stats=1 ${A_OPTIONS} ${corpus} ${CMAKE_CURRENT_SOURCE_DIR}/${A_SEEDS})
  # libFuzzer runs every input of the seeds and of the saved corpus before it looks at its clock, so a grown
  # corpus or a loaded machine takes it past SECONDS: the bound leaves room for that. Each is one long
  # process: started first, it runs beside the many short tests.
  math(EXPR timeout "${A_SECONDS} * 3 + 60")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout} COST 1000 LABELS fuzz)
endfunction()

function(kyr_fuzz_build)
  get_property(folders GLOBAL PROPERTY KYR_FUZZ_FOLDERS)
  if(NOT KYR_FUZZ OR NOT folders)
    return()
  endif()
  # One project over every fuzz folder, so that one build (with one set of parallel jobs) compiles them all.
  set(top ${KYR_FUZZ_DIR}/project)
  string(CONCAT content
    "cmake_minimum_required(VERSION 3.25)\n"
    "project(kyr_fuzz LANGUAGES CXX)\n"
    "set(CMAKE_RUNTIME_OUTPUT_DIRECTORY [==[${KYR_FUZZ_DIR}/bin]==])\n")
  set(index 0)
  foreach(folder IN LISTS folders)
    string(APPEND content "add_subdirectory([==[${folder}]==] part${index})\n")
    math(EXPR index "${index} + 1")
  endforeach()
  file(CONFIGURE OUTPUT ${top}/CMakeLists.txt CONTENT "${content}" @ONLY)
  set(cache_args -DCMAKE_CXX_COMPILER:FILEPATH=${KYR_CLANGXX} -DKYR_SOURCE_DIR:PATH=${PROJECT_SOURCE_DIR})
  if(CCACHE_PROGRAM)
    list(APPEND cache_args -DCMAKE_CXX_COMPILER_LAUNCHER:FILEPATH=${CCACHE_PROGRAM})
  endif()
  include(ExternalProject)
  # Built at every build of the tree: its own build tool then finds what changed in the sources it uses.
  ExternalProject_Add(kyr_fuzz_targets
    SOURCE_DIR ${top}
    BINARY_DIR ${KYR_FUZZ_DIR}/build
    PREFIX ${KYR_FUZZ_DIR}/steps
    CMAKE_GENERATOR ${CMAKE_GENERATOR}
    CMAKE_CACHE_ARGS ${cache_args}
    BUILD_ALWAYS ON
    INSTALL_COMMAND "")
endfunction()
