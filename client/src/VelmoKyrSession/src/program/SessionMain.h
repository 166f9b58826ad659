#pragma once

#include <functional>
#include <memory>
#include <string>

#include "program/SessionRoad.h"
#include "program/SessionSteps.h"
#include "program/StartupOptions.h"
#include "program/TelemetrySetup.h"

struct SessionMainSettings {
  // Creates the hosted instance and the session object for validated options; throws when it cannot.
  std::function<std::unique_ptr<SessionSteps>(const StartupOptions&)> createSession;
  RoadSettings road;
  // How often the log configuration is checked for changes; 0 for the logging library's default.
  long logWatchDelayMs = 0;
  std::string buildParametersPath = kBuildParametersFile;
};

// The session program: reads the start-up options from `argv` (element 0 the program's path), sets up
// logging, logs the command line with its secrets masked and the system information, sets up telemetry
// and the memory metric, validates the options, creates the session and runs its road. Returns the exit
// code (program/ExitCodes.h); every failure is logged as
// "Caught exception during VELMO session <id>/<text>" before it becomes a non-zero code.
// With --version anywhere it only prints the version line to standard output and returns 0.
int sessionMain(int argc, const wchar_t* const* argv, const SessionMainSettings& settings);

// "VelmoKyrSession version <major.minor.patch.build> build on <time> from source hash <hash>".
std::string versionLine();
