#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "args/CommandLineArguments.h"

// The session's mode, from the word given to --startupMode. The numbers travel as the session type.
enum class StartupMode : int32_t { Server = 0, Verify = 1, WebUI = 2, Rest = 3, Invalid = 4 };

// The start-up options of one hosted session, filled once from the command line and copied into the
// session object. A text field is empty when its option is absent or has no value.
struct StartupOptions {
  std::wstring endpoint;
  std::wstring projectId;
  std::wstring projectName;     // percent-decoded
  std::wstring projectVersion;  // percent-decoded
  std::wstring ticket;
  std::wstring sessionId;
  std::wstring listenUri;
  std::wstring overrideProjectDllPath;
  std::wstring ioSessionId;
  std::wstring widgetServerFolder;
  std::wstring dnsName;
  std::wstring logonToken;
  std::wstring sessionCallback;
  std::wstring idleSessionTimeout;
  std::wstring startupModeText;
  StartupMode startupMode = StartupMode::Invalid;
};

// Options whose value is a secret: their values never reach a log.
inline const wchar_t* const kTicketOption = L"--ticket";
inline const wchar_t* const kLogonTokenOption = L"--logonToken";
// Callers that must keep a secret out of the process list name a file holding it instead, or set the
// environment variable; a value on the command line itself wins over both.
inline const wchar_t* const kTicketFileOption = L"--ticketFile";
inline const wchar_t* const kLogonTokenFileOption = L"--logonTokenFile";
inline const char* const kTicketVariable = "VELMOKYR_TICKET";
inline const char* const kLogonTokenVariable = "VELMOKYR_LOGON_TOKEN";

// A start that the options alone rule out.
class StartupOptionsError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Exact, case-sensitive: "server", "verify", "WebUI", "rest"; anything else is Invalid.
StartupMode startupModeFromWord(const std::wstring& word);
// The mode's name in log contexts: "solver", "verify", "webui", "rest", "unknown".
const char* startupModeLogName(StartupMode mode);

// The options of the parsed command line. Never throws but for lack of memory.
StartupOptions readStartupOptions(const CommandLineArguments& arguments);

// Takes the ticket and the log-on token from their file or environment variable when the command line
// does not carry them. Throws StartupOptionsError for a named file that cannot be read.
void readSecretsOutsideCommandLine(const CommandLineArguments& arguments, StartupOptions& options);

// Checks the options in a fixed order; the first failing check throws StartupOptionsError with its text.
void validateStartupOptions(const StartupOptions& options);
