#pragma once

namespace javahost {

// Process exit codes besides the runner's results.
enum : int {
  // The settings could not be taken: not JSON, a list element that is no text, a name that is no text of
  // the locale; or, when running as root, a settings file or log configuration that someone other than root
  // could change, or a folder on the way to it.
  kExitBadSettings = 2,
};

// The program: reads the settings beside the program, sets up logging and runs the command the one
// argument names ("--console", "--install", "--uninstall", none: run under the service manager). The
// process exit code.
int javahostMain(int argc, char** argv);

}  // namespace javahost
