#include "exports/StorageConversion.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <log4cxx/logger.h>

#include "DORVI/Exception.h"
#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/LastError.h"
#include "KYRCommon/MsgLib.h"
#include "KYRCommon/TextConversion.h"
#include "common/DynamicLib.h"
#include "link/ClientLoggers.h"
#include "model/ModelInterface.h"
#include "platform/SpawnAttributes.h"

extern char** environ;

namespace velmokyr {
namespace client {

namespace {

std::mutex converterMutex;
std::string& converterOverride() {
  static std::string path;
  return path;
}

// Ends a started converter that is not waited for to the end: killed and reaped, so none is left behind.
void killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Waits for the converter within `limit`; its wait status, or throws after killing it when time is up.
int waitFor(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) {
      const std::string reason = std::strerror(errno);
      killAndReap(pid);
      throw std::runtime_error("boxmill.exe: cannot wait: " + reason);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      killAndReap(pid);
      throw std::runtime_error("boxmill.exe: did not end within " + std::to_string(limit.count()) + " ms");
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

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
  const std::wstring text = MsgLib::message(KYRMSG_CLI_ERRUNK);
  LOG4CXX_ERROR(libraryLogger(), "Exception: " << KYRCommon::wideStringToUtf8(text));
  setStaticLastError(2002, text);
  return 0;
}

}  // namespace

std::string storageConverterPath() {
  std::lock_guard<std::mutex> lock(converterMutex);
  if (!converterOverride().empty()) return converterOverride();
  return Common::programFolder() + "/boxmill.exe";
}

void setStorageConverterPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(converterMutex);
  converterOverride() = path;
}

void runStorageConverter(const std::wstring& path, const char* mode, std::chrono::milliseconds limit) {
  // The path reaches the converter as one argument; a quote or a control character in it is refused all
  // the same, as the converter would read such a path differently from the file the model named.
  for (wchar_t c : path)
    if (c == L'"' || c < 0x20 || c == 0x7f) throw DLLException(MsgLib::message(KYRMSG_CLI_INVARG, L"path"), 2000);
  const std::string program = storageConverterPath();
  if (program.empty() || program[0] != '/') throw std::runtime_error("boxmill.exe: no absolute path to start it from");
  const std::string target = KYRCommon::wideStringToUtf8(path);
  std::vector<char*> argv = {const_cast<char*>("boxmill.exe"), const_cast<char*>("file"),
                             const_cast<char*>(target.c_str()), const_cast<char*>(mode), nullptr};
  LOG4CXX_INFO(libraryLogger(), "storage conversion: " << program << " file \"" << target << "\" " << mode);

  // Nothing of this process but its output streams reaches the converter; it reads no input and starts
  // with default signal handling and an empty signal mask whatever the calling thread has.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const Platform::SpawnAttributes attributes;
  pid_t pid = -1;
  const int started = ::posix_spawn(&pid, program.c_str(), &actions, attributes.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) throw std::runtime_error("boxmill.exe: cannot start " + program + ": " + std::strerror(started));

  const int status = waitFor(pid, limit);
  if (WIFSIGNALED(status)) throw std::runtime_error("boxmill.exe: ended by signal " + std::to_string(WTERMSIG(status)));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("boxmill.exe: ended with exit code " + std::to_string(WEXITSTATUS(status)));
}

int unpackIStorage(const char* archive) { return convert(archive, L"archive", "disk"); }

int packIStorage(const char* folder) { return convert(folder, L"folder", "windows"); }

}  // namespace client
}  // namespace velmokyr
