#pragma once

// The command line with which the hosted modelling system opens the application, built from the start-up
// options, the session information and the prepared folders, as an argument vector: each value is an
// element of its own, so no value can add, split or merge arguments whatever characters it holds. Values
// that the modelling system would read as something else are refused: control characters anywhere, and a
// leading "-", which would make a value an option.
//
// Thread: the session's main thread. Failure: ServiceException 1200 naming the refused value; the ticket
// hand-over block's ServiceException; std::filesystem::filesystem_error ("exists") when the temporary
// folder's status cannot be asked.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kyrsession {

enum class StartupMode { Server, Verify, WebUI, Rest };

// A modelling-system version, compared field by field from major to revision.
struct VelmoVersion {
  int32_t major = 0;
  int32_t minor = 0;
  int32_t patch = 0;
  int32_t revision = 0;
  bool atLeast(const VelmoVersion& other) const;
};

struct CommandLineInputs {
  StartupMode mode = StartupMode::Server;
  std::wstring sessionId;
  std::wstring projectName;
  std::wstring projectVersion;
  std::wstring listenUri;
  std::wstring endpoint;
  std::wstring sessionCallback;
  std::wstring idleSessionTimeout;
  // The ticket's user.
  std::wstring environment;
  std::wstring username;
  bool cloud = false;
  VelmoVersion velmoVersion;
  int cpu = 0;
  // The worker set-up: its project arguments (handed on as one element), the client library folder (which
  // gains the toolset folder "/vc143"), and the name and version of its project.
  std::wstring projectArguments;
  std::wstring velmoKyrLibrary;
  std::wstring workerProjectName;
  std::wstring workerProjectVersion;
  std::wstring modelFolder;
  std::wstring packageFile;
  std::wstring tempFolder;
  std::wstring cubeListenHost;
  int cubeListenPort = 0;
  std::wstring webUIListenUri;
};

// Stores the session's ticket in a new hand-over block and returns the block's name.
using TicketStore = std::function<std::wstring()>;

// The arguments, the package file first.
std::vector<std::wstring> constructCommandLine(CommandLineInputs& inputs, const TicketStore& storeTicket);

// The arguments as the one command-line text the modelling system's project opening takes, split back
// the way Windows programs split theirs: an argument with a blank or a double quote (or an empty one) is
// enclosed in double quotes, a double quote inside is preceded by a backslash, and backslashes are doubled
// where they come before a double quote.
std::wstring commandLineText(const std::vector<std::wstring>& arguments);

// The application's main folder: the model folder "<workspace>/MODELS/<stored id>", joined with what the
// first line "MainFolder:<folder>" of the package's kept header "_VELMOpackInfo" names (a line with
// anything before the key does not count). Throws std::runtime_error "workspace folder undefined",
// DORVI::UserException 3 "Could not find '<kept header>'", std::filesystem::filesystem_error ("exists"),
// and ServiceException 1200 for a main folder that would lie outside the model folder.
std::wstring mainFolder(const std::wstring& workspace, const std::wstring& storedId);

}  // namespace kyrsession
