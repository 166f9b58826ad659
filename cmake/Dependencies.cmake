# Third-party libraries, all from Debian packages (scripts/bootstrap installs them).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)

pkg_check_modules(LOG4CXX REQUIRED IMPORTED_TARGET liblog4cxx)
add_library(kyr::log4cxx ALIAS PkgConfig::LOG4CXX)

find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json REQUIRED)
find_library(PACPARSER_LIBRARY pacparser REQUIRED)
add_library(kyr::pacparser UNKNOWN IMPORTED)
set_target_properties(kyr::pacparser PROPERTIES IMPORTED_LOCATION ${PACPARSER_LIBRARY})
pkg_check_modules(GSSAPI REQUIRED IMPORTED_TARGET krb5-gssapi)
add_library(kyr::gssapi ALIAS PkgConfig::GSSAPI)
