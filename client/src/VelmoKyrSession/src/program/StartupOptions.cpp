/*
 * Turns the parsed command line of a session into a StartupOptions value and decides whether the
 * session may start with it. The work has three steps, and their order matters: readStartupOptions
 * copies the options, readSecretsOutsideCommandLine fills in a ticket or log-on token that is
 * still empty, and validateStartupOptions judges the result. Validating before the second step
 * would reject a start whose secret comes from a file or the environment.
 */
#include "program/StartupOptions.h"

#include "args/ArgumentDecoding.h"
#include "args/SecretArguments.h"

StartupMode startupModeFromWord(const std::wstring& word) {
  if (word == L"server") return StartupMode::Server;
  if (word == L"verify") return StartupMode::Verify;
  if (word == L"WebUI") return StartupMode::WebUI;
  if (word == L"rest") return StartupMode::Rest;
  return StartupMode::Invalid;
}

// Not the inverse of startupModeFromWord: the word "server" is logged as "solver" and "WebUI" as
// "webui", so a log name cannot be fed back as a start-up word.
const char* startupModeLogName(StartupMode mode) {
  switch (mode) {
    case StartupMode::Server:
      return "solver";
    case StartupMode::Verify:
      return "verify";
    case StartupMode::WebUI:
      return "webui";
    case StartupMode::Rest:
      return "rest";
    case StartupMode::Invalid:
      break;
  }
  return "unknown";
}

StartupOptions readStartupOptions(const CommandLineArguments& arguments) {
  StartupOptions options;
  options.endpoint = arguments.value(L"--endpoint");
  options.projectId = arguments.value(L"--projectId");
  // Name and version are the two values decoded here; "My+App%20v2" becomes "My App v2". The
  // others are taken as they stand, so a "+" or "%" in a ticket survives.
  options.projectName = KYRCommon::decodeArgumentValue(arguments.value(L"--projectName"));
  options.projectVersion = KYRCommon::decodeArgumentValue(arguments.value(L"--projectVersion"));
  options.ticket = arguments.value(kTicketOption);
  options.sessionId = arguments.value(L"--sessionId");
  options.listenUri = arguments.value(L"--listenUri");
  options.overrideProjectDllPath = arguments.value(L"--overrideProjectDllPath");
  options.ioSessionId = arguments.value(L"--ioSessionId");
  options.widgetServerFolder = arguments.value(L"--widgetServerFolder");
  options.dnsName = arguments.value(L"--dnsName");
  options.logonToken = arguments.value(kLogonTokenOption);
  options.sessionCallback = arguments.value(L"--sessionCallback");
  options.idleSessionTimeout = arguments.value(L"--idleSessionTimeout");
  options.startupModeText = arguments.value(L"--startupMode");
  // The raw word stays beside the mode because telemetry reports the word. An absent option gives
  // an empty word and so Invalid.
  options.startupMode = startupModeFromWord(options.startupModeText);
  return options;
}

void readSecretsOutsideCommandLine(const CommandLineArguments& arguments, StartupOptions& options) {
  try {
    // The two secrets are looked up independently: a ticket on the command line does not stop a
    // bad log-on token file from failing the start.
    if (options.ticket.empty())
      options.ticket = KYRCommon::readSecretFromFileOrEnvironment(arguments, kTicketFileOption, kTicketVariable);
    if (options.logonToken.empty())
      options.logonToken =
          KYRCommon::readSecretFromFileOrEnvironment(arguments, kLogonTokenFileOption, kLogonTokenVariable);
  } catch (const std::runtime_error& e) {
    throw StartupOptionsError(e.what());
  }
}

void validateStartupOptions(const StartupOptions& options) {
  if (options.startupMode == StartupMode::Invalid) throw StartupOptionsError("invalid startup mode");
  if (options.endpoint.empty()) throw StartupOptionsError("endpoint was not specified");
  if (options.projectName.empty()) throw StartupOptionsError("projectName was not specified");
  if (options.projectVersion.empty()) throw StartupOptionsError("projectVersion was not specified");
  // Either secret is enough.
  if (options.ticket.empty() && options.logonToken.empty())
    throw StartupOptionsError("neither ticket nor logonToken was specified");
  if (options.sessionId.empty()) throw StartupOptionsError("sessionId was not specified");
}
