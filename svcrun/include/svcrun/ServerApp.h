#pragma once

#include "common/Export.h"

#define SVCRUN_API KYR_EXPORT

namespace svcrun {

// Handed to IService::start: lets the service end its own run. Valid until the run ends.
class SVCRUN_API IServiceControl {
public:
  virtual ~IServiceControl() = default;
  // Ends the run with `exitCode` as the run's result; may be called from any thread.
  virtual void requestStop(int exitCode) = 0;
};

// What the runner runs. The caller owns the object; start and stop of one run come from one thread.
class SVCRUN_API IService {
public:
  virtual ~IService() = default;
  // Once per run; false: the service did not start and stop is never called.
  virtual bool start(IServiceControl* control) = 0;
  // Once, after a start that returned true, when a stop was requested.
  virtual void stop() = 0;
  // A failing system call, as "<operation> failed with error <code>: <text>".
  virtual void reportError(const wchar_t* text) = 0;
};

// Runs a service in the foreground of a terminal, or under the service manager (systemd, Type=notify),
// and registers or removes the running program as a unit of the service manager.
//
// Terminal runs: SIGINT (Ctrl-C) and SIGHUP (terminal closed) stop the run; other signals keep their
// handlers. Service runs: SIGTERM stops the run; the states go to $NOTIFY_SOCKET. Without $NOTIFY_SOCKET
// the program was not started by the service manager and runService reports that and returns 0.
//
// Units are "<service name>.service" files in the folder named by $SVCRUN_UNIT_DIR (default
// /etc/systemd/system); the service manager is told through the program named by $SVCRUN_SYSTEMCTL
// (default /usr/bin/systemctl). Messages for the user go to standard output, failures to reportError.
class SVCRUN_API ServerApp {
public:
  // The code given to requestStop (0 when none); -1 when a terminal run is already in progress.
  static int runConsole(IService* service);
  // The code given to requestStop (0 when none); -2 when the unit can neither be found nor written;
  // -1 when a service run is already in progress.
  static int runService(IService* service, const wchar_t* serviceName, const wchar_t* displayName);
  // 0 registered (started with the system); -1 own path unknown; -2 unit folder not usable; -3 the unit
  // exists already or could not be made.
  static int installService(IService* service, const wchar_t* serviceName, const wchar_t* displayName);
  // 0 removed; -1 unit folder not usable; -2 no such unit; -3 it could not be removed.
  static int uninstallService(IService* service, const wchar_t* serviceName, const wchar_t* displayName);
};

}  // namespace svcrun
