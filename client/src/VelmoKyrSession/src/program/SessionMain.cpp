/*
 * Runs one session from the command line to the exit code. It reads the options, sets up logging,
 * telemetry and the memory metric, then validates the options, creates the session through the
 * factory in the settings and lets SessionRoad run it. Failures inside the guarded part become
 * exit codes, and the metric and telemetry are closed down on success and failure alike.
 */
#include "program/SessionMain.h"

#include <log4cxx/logger.h>

#include <clocale>
#include <cstdio>
#include <iostream>

#include "KYRCommon/TextConversion.h"
#include "args/SecretArguments.h"
#include "program/BuildInfo.h"
#include "program/ExitCodes.h"
#include "program/Loggers.h"
#include "program/LoggingSetup.h"
#include "program/MemoryMetric.h"
#include "program/ScopedSpans.h"
#include "program/SystemInfo.h"
#include "tellum/ITelemetryProvider.h"

namespace {

const std::shared_ptr<tellum::ITracer>& mainTracer() {
  static const std::shared_ptr<tellum::ITracer> tracer =
      tellum::ITelemetryProvider::instance().getTracer("main", "1.0");
  return tracer;
}

void logArguments(int argc, const wchar_t* const* argv) {
  LOG4CXX_INFO(sessionLogger(), "startup cmdline:");
  const auto shown =
      KYRCommon::maskSecretArguments(argc, argv, {kTicketOption, kLogonTokenOption, L"--password"}, L"***");
  for (size_t i = 0; i < shown.size(); ++i)
    LOG4CXX_INFO(sessionLogger(), "  argv[" << i << "]='" << KYRCommon::wideStringToUtf8ForLog(shown[i]) << "'");
}

// Logs a failure of the start or of the session and gives its exit code. Also on standard error: without
// a log configuration the log goes nowhere, and the platform still learns why the start failed.
int reportFailure(const std::string& sessionId, const std::exception* failure, int exitCode) {
  // Session "s-1" failing with "no ticket" gives "Caught exception during VELMO session s-1/no
  // ticket". A null failure stands for an exception not derived from std::exception.
  const std::string line = failure != nullptr
                               ? "Caught exception during VELMO session " + sessionId + "/" + failure->what()
                               : "Caught an unknown exception during VELMO session " + sessionId;
  LOG4CXX_ERROR(sessionLogger(), line);
  std::cerr << line << std::endl;
  return exitCode;
}

}  // namespace

std::string versionLine() {
  return "VelmoKyrSession version " + buildVersion() + " build on " + buildTime() + " from source hash " +
         sourceHash();
}

int sessionMain(int argc, const wchar_t* const* argv, const SessionMainSettings& settings) {
  if (std::setlocale(LC_CTYPE, "") == nullptr) std::cerr << "Warning: Failed to set locale" << std::endl;
  CommandLineArguments arguments;
  arguments.parse(argc, argv);
  if (arguments.has(L"--version")) {
    // Turned off so that log output does not mix with the version line.
    log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
    std::cout << versionLine() << std::endl;
    return kExitOk;
  }

  StartupOptions options = readStartupOptions(arguments);
  // Kept outside the try block because the handlers and the last log line need it.
  const std::string sessionId = KYRCommon::wideStringToUtf8ForLog(options.sessionId);
  int exitCode = kExitStartFailed;
  bool metricStarted = false;
  try {
    setupLogging(options, settings.logWatchDelayMs);
    // Comes after the logging set-up, so that the lines reach the configured log.
    logArguments(argc, argv);
    readSecretsOutsideCommandLine(arguments, options);
    logSysInfo();
    setupTelemetry(options, settings.buildParametersPath);
    // Needs the telemetry provider, so it follows setupTelemetry; the flag is set only once the
    // start has succeeded.
    startMemoryMetric();
    metricStarted = true;

    const auto span = startScopedSpan(*mainTracer(), "sessionMain");
    try {
      // Done inside the span, so that rejected options are recorded on it as well.
      validateStartupOptions(options);
      std::unique_ptr<SessionSteps> session = settings.createSession(options);
      SessionRoad road(*session, options.startupMode, options.sessionId,
                       tellum::ITelemetryProvider::instance().getTracer("VelmoKyrSession", "1.0"), settings.road);
      exitCode = road.run();
    } catch (const std::exception& e) {
      // The status has to be set here, because the span is already destroyed when the outer
      // handlers run. The plain rethrow keeps the exception's type, so a StartupOptionsError still
      // yields exit code 2.
      span->SetStatus(2, e.what());
      throw;
    }
  } catch (const StartupOptionsError& e) {
    exitCode = reportFailure(sessionId, &e, kExitInvalidOptions);
  } catch (const std::exception& e) {
    exitCode = reportFailure(sessionId, &e, kExitStartFailed);
  } catch (...) {
    exitCode = reportFailure(sessionId, nullptr, kExitStartFailed);
  }

  // Stopped before the provider shuts down, since the callback is registered with an instrument of
  // that provider.
  if (metricStarted) stopMemoryMetric();
  tellum::ITelemetryProvider::instance().shutdown();
  LOG4CXX_INFO(sessionLogger(), "VELMO session " << sessionId << " terminated");
  return exitCode;
}
