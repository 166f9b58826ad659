#pragma once

#include <string>
#include <vector>

#include "startup/LaunchWorker.h"

namespace KYRLauncher {

// The whole launcher run: installs the failure handlers, reads the options (secrets from `input` when a file
// option names "-"), sets up logging, takes over a command-line ticket, applies the start-at-once rule, writes
// the start-up log lines, then runs the launch with `steps` in the desktop window when a display is present,
// else in the terminal. Returns the exit code: 0 launched, 1 the launch failed, 2 nothing was launched.
int runLauncher(const std::vector<std::string>& argv, int input, const LaunchSteps& steps);

}  // namespace KYRLauncher
