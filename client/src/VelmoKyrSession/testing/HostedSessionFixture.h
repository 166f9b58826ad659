#pragma once

// One hosted session's world on this machine, for tests and the demo: a modelling-system release (a 7z with
// the stand-in engine in "Bin"), a packed application whose project refers to the client library, the
// client-library folders, a seed for the stand-in KYR server that publishes them, and a logging
// configuration for the session host. Test-only; never shipped.
//
// The project's library folder holds the hosted model's library under the client library's name: it hands
// everything on to the real client library and plays the model's code when the stand-in engine opens the
// project (HostedModel.cpp says what it does and how the environment scripts it).
//
// Failure: std::runtime_error naming what could not be written or run.

#include <filesystem>
#include <string>
#include <vector>

namespace hostedtest {

struct HostedSessionOptions {
  // The release's version, as the application names it.
  std::string velmoVersion = "25.1.2.0";
  std::string serviceName = "velmo-standin";
  std::string sessionId = "S-1";
  std::string projectName = "Demo";
  std::string projectVersion = "1.0";
  // The application ships a web UI below its main folder.
  bool webUI = false;
};

struct HostedSessionFiles {
  std::filesystem::path root;
  std::filesystem::path workspace;
  // The release archive and the package, where the seed names them.
  std::filesystem::path archives;
  std::filesystem::path seed;
  // The client library folder the platform names (velmoKyrLibrary) and the project's library folder
  // (projectDllPath) inside it.
  std::filesystem::path clientLibraryFolder;
  std::filesystem::path projectLibraryFolder;
  // The hosted model's library as the project's client library; the stand-in engine loads it too.
  std::filesystem::path modelLibrary;
  // A widget server folder for --widgetServerFolder: node from this machine in "Bin" and the stand-in
  // widget server as "WebUIService/src/launch.js".
  std::filesystem::path widgetServerFolder;
  // VELMOKYR_DATADIR of the session host, and the log file its configuration writes.
  std::filesystem::path dataFolder;
  std::filesystem::path logFile;
  // The session user's ticket in its "json" encoding and Base64, as VELMOKYR_TICKET carries it.
  std::string ticket;
  HostedSessionOptions options;
};

// Writes everything below `root` (created when missing).
HostedSessionFiles writeHostedSession(const std::filesystem::path& root, const HostedSessionOptions& options = {});

// The session host's command line for a mode ("server", "verify", "rest", "WebUI") against `endpoint`;
// the ticket is not on it (HostedSessionFiles::ticket goes into the environment).
std::vector<std::string> sessionArguments(const HostedSessionFiles& files, const std::string& program,
                                          const std::string& endpoint, const std::string& mode);

// The environment the session host runs with: this process's, with the data folder, the ticket, the model
// library for the stand-in engine and `extra` ("NAME=value") added.
std::vector<std::string> sessionEnvironment(const HostedSessionFiles& files, const std::vector<std::string>& extra = {});

// The programs and libraries the fixture uses, as this build made them.
std::string standInProgram();
std::string sessionProgram();

}  // namespace hostedtest
