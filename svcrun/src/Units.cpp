/*
 * Supplies the parts needed to register a program with systemd: checked unit file names, the
 * unit's text, the program's own path, systemctl calls and readable error reports. Writing and
 * removing the unit file is left to the caller. Rejected input and failed calls come back as an
 * empty string or -1, so results must be tested before use. The environment overrides are read
 * anew on each call.
 */
#include "Units.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <system_error>

#include "common/SystemError.h"
#include "platform/ChildProcess.h"

namespace svcrun {

namespace {

// Null sends failureText to the common table, as for kErrorGenFailure, which has no text here.
const char* ownText(int code) {
  switch (code) {
    case kErrorInvalidName: return "The filename, directory name, or volume label syntax is incorrect.";
    case kErrorServiceDoesNotExist: return "The specified service does not exist as an installed service.";
    case kErrorFailedServiceControllerConnect:
      return "The service process could not connect to the service controller.";
    case kErrorServiceExists: return "The specified service already exists.";
    default: return nullptr;
  }
}

// systemd expands % specifiers and reads backslashes and quotes itself, so 5%\x becomes 5%%\\x.
// Line ends pass unchanged; unitText refuses them beforehand.
std::string escapeForUnit(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '%') out += "%%";
    else if (c == '\\' || c == '"') out += std::string("\\") + c;
    else out += c;
  }
  return out;
}

}  // namespace

std::string failureText(const char* operation, int code, const std::string& detail) {
  std::string text = detail;
  // A detail replaces the standard text but not the number.
  if (text.empty()) {
    const char* own = ownText(code);
    text = own ? own : Common::win32ErrorText(static_cast<unsigned>(code));
  }
  return std::string(operation) + " failed with error " + std::to_string(code) + ": " + text;
}

int win32FromErrno(int error) { return static_cast<int>(Common::win32ErrorFromErrno(error)); }

std::string unitFolder() {
  const char* dir = std::getenv("SVCRUN_UNIT_DIR");
  // A variable that is set but empty counts as unset.
  return dir && *dir ? dir : "/etc/systemd/system";
}

std::string systemctlProgram() {
  const char* p = std::getenv("SVCRUN_SYSTEMCTL");
  return p && *p ? p : "/usr/bin/systemctl";
}

std::string unitFileName(const std::wstring& serviceName) {
  // 200 characters plus the 8 of ".service" stay within the usual limit of 255 for a file name.
  if (serviceName.empty() || serviceName.size() > 200) return {};
  std::string name;
  for (wchar_t c : serviceName) {
    const bool ok = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
                    c == L':' || c == L'-' || c == L'_' || c == L'.' || c == L'\\' || c == L'@';
    // Refusing the slash keeps the file inside the unit folder. What passes is ASCII, so the
    // narrowing below loses nothing.
    if (!ok) return {};
    name += static_cast<char>(c);
  }
  return name + ".service";
}

std::string unitText(const std::string& programPath, const std::string& description, bool autoStart) {
  for (const std::string* s : {&programPath, &description}) {
    // A line end would let the rest of the value be read as a directive of its own.
    if (s->find_first_of("\r\n") != std::string::npos) return {};
  }
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + escapeForUnit(description) + "\n\n";
  text += "[Service]\n";
  // The runner reports its states itself: start pending (with more time), running, stop pending.
  text += "Type=notify\n";
  text += "NotifyAccess=main\n";
  // The quotes keep a path with spaces together as one word.
  text += "ExecStart=\"" + escapeForUnit(programPath) + "\"\n";
  if (autoStart) text += "\n[Install]\nWantedBy=multi-user.target\n";
  return text;
}

std::string ownProgramPath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0) return {};
  // A full buffer may hold an exact fit or a cut path, and readlink does not tell which, so both
  // are refused.
  if (n >= static_cast<ssize_t>(sizeof buf)) {
    // A cut path names another file; better no path than a wrong one.
    errno = ENAMETOOLONG;
    return {};
  }
  return std::string(buf, static_cast<size_t>(n));
}

int runSystemctl(const std::vector<std::string>& args, int timeoutMs) {
  Platform::ProcessStart start;
  start.program = systemctlProgram();
  // The first argument is the program itself, as argv[0] requires.
  start.arguments = {start.program};
  start.arguments.insert(start.arguments.end(), args.begin(), args.end());
  try {
    const Platform::ProcessEnd end =
        Platform::waitOrKill(Platform::startProcess(start), std::chrono::milliseconds(timeoutMs));
    // A child that was killed has no exit status of its own, so it counts as a failure.
    return end.exited ? end.code : -1;
  } catch (const std::system_error&) {
    return -1;
  }
}

}  // namespace svcrun
