#pragma once

#include <string>
#include <vector>

namespace svcrun {

// Win32 numbers the runner reports, with the texts users of the Windows build saw.
enum : int {
  kErrorAccessDenied = 5,
  kErrorGenFailure = 31,
  kErrorInvalidName = 123,
  kErrorServiceDoesNotExist = 1060,
  kErrorFailedServiceControllerConnect = 1063,
  kErrorServiceExists = 1073,
};

// "<operation> failed with error <code>: <text>"; the text from the runner's table or the common one.
std::string failureText(const char* operation, int code, const std::string& detail = std::string());
// The Win32 number for an errno value.
int win32FromErrno(int error);

// The folder of unit files ($SVCRUN_UNIT_DIR, else /etc/systemd/system) and the service manager's control
// program ($SVCRUN_SYSTEMCTL, else /usr/bin/systemctl).
std::string unitFolder();
std::string systemctlProgram();

// "<name>.service" for a name of letters, digits and ":-_.\@" (at most 200 characters); empty otherwise.
std::string unitFileName(const std::wstring& serviceName);

// The unit text for a program at `programPath`; `autoStart` adds the [Install] section.
// Empty when the path or the description cannot be written into a unit (line ends).
std::string unitText(const std::string& programPath, const std::string& description, bool autoStart);

// The running program's full path (empty with errno set when unknown).
std::string ownProgramPath();

// Runs the control program with `args` (never through a shell); waits at most `timeoutMs`. The exit
// status, or -1 when it could not be started or did not end in time (then it is killed).
int runSystemctl(const std::vector<std::string>& args, int timeoutMs = 30000);

}  // namespace svcrun
