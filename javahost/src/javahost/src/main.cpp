#include <unistd.h>

#include <iostream>

#include "javahost.h"
#include "logging.h"

int main(int argc, char** argv) {
  const int code = javahost::javahostMain(argc, argv);
  std::cout.flush();
  std::cerr.flush();
  javahost::flushLogging();
  // The virtual machine's threads may still run: no static destructor may race them.
  _exit(code);
}
