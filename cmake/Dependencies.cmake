# Third-party libraries, all from Debian packages (scripts/bootstrap installs them).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)

pkg_check_modules(LOG4CXX REQUIRED IMPORTED_TARGET liblog4cxx)
add_library(kyr::log4cxx ALIAS PkgConfig::LOG4CXX)
