# Writes the header with the build time and the source revision of the session host: cmake -P with
# SOURCE_DIR (the tree the build is made from) and OUTPUT (the header).
#
# The header is rewritten only when the revision changes, so a build that changes nothing recompiles
# nothing; the time is therefore that of the first build from the revision. A tree that is no git checkout
# (an unpacked source archive) gets a revision of forty zeros.
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --verify HEAD
  OUTPUT_VARIABLE hash OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
string(TOLOWER "${hash}" hash)
if(NOT status EQUAL 0 OR NOT hash MATCHES "^[0-9a-f]+$")
  set(hash "0000000000000000000000000000000000000000")
endif()
string(LENGTH "${hash}" length)
if(NOT length EQUAL 40)
  set(hash "0000000000000000000000000000000000000000")
endif()
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous MATCHES "KYR_SOURCE_HASH \"${hash}\"")
    return()
  endif()
endif()
string(TIMESTAMP now "%Y-%m-%d %H:%M:%S (UTC)" UTC)
file(WRITE "${OUTPUT}.tmp"
  "// Generated at build time; not under version control.\n"
  "#define KYR_BUILD_TIME \"${now}\"\n"
  "#define KYR_SOURCE_HASH \"${hash}\"\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
