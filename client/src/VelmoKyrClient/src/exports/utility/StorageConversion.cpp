/*
 * Converts a storage in either direction by running the external program boxmill.exe and waiting
 * for it to end. Both exports go through one helper that checks the argument, runs the converter
 * and turns the outcome into 1 or 0. The runner reports failure by throwing and returns normally
 * only when the program exits with code 0. The program's path can be replaced at run time; that
 * setting is shared by all threads and guarded by a mutex.
 */
#include "exports/utility/StorageConversion.h"

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <log4cxx/logger.h>

#include "DORVI/Exception.h"
#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/LastError.h"
#include "KYRCommon/MsgLib.h"
#include "KYRCommon/TextConversion.h"
#include "common/DynamicLib.h"
#include "link/ClientLoggers.h"
#include "model/ModelInterface.h"
#include "platform/ChildProcess.h"

namespace velmokyr {
namespace client {

namespace {

std::mutex converterMutex;
// Callers hold converterMutex while they use the reference. Being local to the function, the
// string is built on first use and does not depend on the order in which static objects are
// initialised.
std::string& converterOverride() {
  static std::string path;
  return path;
}

// Whatever goes wrong, an empty argument included, the caller sees 0 and last error 2002 with the
// general message; a more specific cause goes to the log.
int convert(const char* argument, const wchar_t* argumentName, const char* mode) {
  try {
    const std::wstring path = convertArgument(argument);
    if (path.empty()) throw DLLException(MsgLib::message(KYRMSG_CLI_INVARG, argumentName), 2000);
    runStorageConverter(path, mode, kLongestConversion);
    return 1;
  } catch (const DORVI::Exception& e) {
    LOG4CXX_ERROR(libraryLogger(), "storage conversion: " << KYRCommon::wideStringToUtf8(e.whatW()));
  } catch (const std::exception& e) {
    LOG4CXX_ERROR(libraryLogger(), "storage conversion: " << e.what());
  } catch (...) {
  }
  // Reached only after one of the handlers above, as success has already returned.
  const std::wstring text = MsgLib::message(KYRMSG_CLI_ERRUNK);
  LOG4CXX_ERROR(libraryLogger(), "Exception: " << KYRCommon::wideStringToUtf8(text));
  setStaticLastError(2002, text);
  return 0;
}

}  // namespace

// Returns a copy made under the lock, so a later change of the setting cannot alter it while the
// caller uses it.
std::string storageConverterPath() {
  std::lock_guard<std::mutex> lock(converterMutex);
  if (!converterOverride().empty()) return converterOverride();
  return Common::programFolder() + "/boxmill.exe";
}

// An empty path restores the default beside the program.
void setStorageConverterPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(converterMutex);
  converterOverride() = path;
}

// Blocks the calling thread while the converter runs, with `limit` as the time allowed. Throws
// DLLException 2000 for a refused path and std::runtime_error for a failure to start, wait or
// finish properly.
void runStorageConverter(const std::wstring& path, const char* mode, std::chrono::milliseconds limit) {
  // The path reaches the converter as one argument; a quote or a control character in it is refused all
  // the same, as the converter would read such a path differently from the file the model named.
  for (wchar_t c : path)
    if (c == L'"' || c < 0x20 || c == 0x7f) throw DLLException(MsgLib::message(KYRMSG_CLI_INVARG, L"path"), 2000);
  // Fetched once, so the check, the log line and the start all use the same program even if
  // another thread changes the setting meanwhile.
  const std::string program = storageConverterPath();
  // A relative path would depend on the working folder of the host process and could start a
  // different program.
  if (program.empty() || program[0] != '/') throw std::runtime_error("boxmill.exe: no absolute path to start it from");
  const std::string target = KYRCommon::wideStringToUtf8(path);
  LOG4CXX_INFO(libraryLogger(), "storage conversion: " << program << " file \"" << target << "\" " << mode);

  // Nothing of this process but its output streams reaches the converter; it reads no input.
  Platform::ProcessStart start;
  start.program = program;
  // By convention the first argument is the program's own name; what it acts on is "file", the
  // path and the mode.
  start.arguments = {"boxmill.exe", "file", target, mode};
  start.input = Platform::ProcessStart::kNullDevice;
  pid_t pid = -1;
  try {
    pid = Platform::startProcess(start);
  } catch (const std::system_error& e) {
    // Rethrown with the program's path and the system's reason, which convert then logs.
    throw std::runtime_error("boxmill.exe: cannot start " + program + ": " + std::strerror(e.code().value()));
  }
  Platform::ProcessEnd end;
  try {
    end = Platform::waitOrKill(pid, limit);
  } catch (const std::system_error& e) {
    throw std::runtime_error(std::string("boxmill.exe: cannot wait: ") + std::strerror(e.code().value()));
  }
  // The overrun is tested first so that it is reported as such and not as a signal or an exit
  // code. The exit code is looked at last because it means something only for a process that
  // exited by itself.
  if (end.overran)
    throw std::runtime_error("boxmill.exe: did not end within " + std::to_string(limit.count()) + " ms");
  if (!end.exited) throw std::runtime_error("boxmill.exe: ended by signal " + std::to_string(end.signal));
  if (end.code != 0) throw std::runtime_error("boxmill.exe: ended with exit code " + std::to_string(end.code));
}

// The export differs from packIStorage only in the mode word and the argument name; 1 means the
// converter exited with code 0.
int unpackIStorage(const char* archive) { return convert(archive, L"archive", "disk"); }

int packIStorage(const char* folder) { return convert(folder, L"folder", "windows"); }

}  // namespace client
}  // namespace velmokyr
