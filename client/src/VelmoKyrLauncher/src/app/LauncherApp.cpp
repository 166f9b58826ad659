/*
 * Runs the launcher from raw arguments to exit code. Options are read first because they decide
 * where the log goes; the ticket and start-at-once steps then complete the settings, which the
 * start-up log lines and the launch work both use. The same work runs behind either the desktop
 * window or the terminal.
 */
#include "app/LauncherApp.h"

#include <log4cxx/logger.h>

#include <ctime>
#include <filesystem>
#include <iostream>

#include "KYRCommon/TextConversion.h"
#include "failure/FailureHandlerScope.h"
#include "logging/LauncherLogging.h"
#include "startup/ArgvOptions.h"
#include "startup/Startup.h"
#include "views/GtkView.h"
#include "views/TerminalView.h"

namespace KYRLauncher {

namespace {

std::wstring argumentText(const std::string& argument) {
  try {
    return KYRCommon::localStringToWide(argument);
  } catch (const std::exception&) {
    // An argument that cannot be converted becomes empty rather than being dropped, so those after
    // it keep their positions.
    return std::wstring();
  }
}

}  // namespace

int runLauncher(const std::vector<std::string>& argv, int input, const LaunchSteps& steps) {
  // Declared first so that it stays in force until the function returns.
  FailureHandlerScope handlers;

  std::vector<std::wstring> arguments;
  for (const std::string& argument : argv) arguments.push_back(argumentText(argument));
  const ArgvOptions options(arguments);

  LaunchSettings settings;
  StartupValues values;
  readOptions(options, settings, values, input);

  const std::string program = programFilePath();
  if (!values.logConfigPath.empty()) {
    configureLoggingFromFile(values.logConfigPath);
  } else {
    settings.logFilePath = defaultLogFilePath(program);
    configureRollingLogFile(settings.logFilePath);
    setFatalSignalLogFile(settings.logFilePath);
  }
  const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("VelmoKyrLauncherApp");
  // Refusals are collected while the options are read and reported only here, since logging was
  // not set up before.
  for (const std::string& refusal : values.refusals) {
    LOG4CXX_ERROR(logger, refusal);
    std::cerr << refusal << std::endl;
  }

  const int64_t startTime = static_cast<int64_t>(time(nullptr));
  values.startTimeText = formatLocalTime(startTime);
  // Set ahead of takeOverTicket, so the start time stands as the expiry text unless that call
  // replaces it.
  values.ticketExpiryText = values.startTimeText;
  takeOverTicket(settings, values, startTime);
  applyStartAtOnceRule(settings);
  logStartup(startupLogLines(argv, settings, values.ticketExpiryText));

  // Holds references to settings and steps, so both must outlive the controllers below.
  const LaunchWork work = [&settings, &steps](KYRConnector::IMessenger& messenger) {
    return runLaunchWorker(settings, messenger, steps);
  };
  const std::string caption =
      program.empty() ? std::string("VelmoKyrLauncher") : std::filesystem::path(program).stem().string();
  if (desktopAvailable()) {
    GtkView view(caption, settings.logFilePath);
    // The controller refers to the view and is declared after it, so it is destroyed first.
    ProgressController controller(view, work);
    view.attach(controller);
    return view.run(settings.startAtOnce);
  }
  TerminalView view(std::cerr, std::cerr, caption, settings.logFilePath);
  ProgressController controller(view, work);
  return runInTerminal(controller, settings.startAtOnce);
}

}  // namespace KYRLauncher
