/*
 * Works out where one start of the launcher keeps its files and makes those folders.
 * getLocalFolders takes the host from the endpoint, checks the application name, and then builds
 * the tree from the data root downwards, parent before child, because makeWhenMissing adds a
 * single level. The base path is also kept in a variable shared by the whole process, which
 * baseFolder reads under a lock.
 */
#include "folders/LocalFolders.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/MessageIds.h"
#include "KYRCommon/MsgLib.h"
#include "KYRCommon/TextConversion.h"
#include "common/PathComponent.h"
#include "net/Exception.h"
#include "net/URI.h"

namespace KYRLauncher {

namespace {

// Guards baseText; it is held only for the copy in or out, not during file system calls.
std::mutex baseLock;
std::wstring baseText;

// Makes one folder level when the path cannot be examined; whether that worked shows at the first write.
void makeWhenMissing(const std::wstring& path) {
  const std::string local = KYRCommon::wideStringToUtf8(path);
  struct stat info{};
  if (::stat(local.c_str(), &info) != 0) ::mkdir(local.c_str(), 0755);
}

std::wstring environmentPath(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::wstring() : KYRCommon::localCharsToWide(value);
}

}  // namespace

// Hands back the caller's own reference, so a result made from a temporary has to be copied within
// the same expression, as serverHostOf does by returning a value.
const std::wstring& requireSafeComponent(const std::wstring& name, const char* what) {
  if (!Common::isSafePathComponent(name)) {
    throw std::runtime_error(std::string("the ") + what + " '" + KYRCommon::wideStringToUtf8ForLog(name) +
                             "' is no plain file name");
  }
  return name;
}

std::wstring serverHostOf(const std::string& endpointUtf8) {
  // Stops "kyr.example:8443" before the parser sees it.
  if (endpointUtf8.find("//") == std::string::npos) {
    throw std::runtime_error("the endpoint '" + endpointUtf8 + "' is no URL");
  }
  std::string host;
  try {
    host = net::URI::FromString(endpointUtf8).getHost();
  } catch (const net::Exception& e) {
    throw std::runtime_error("the endpoint '" + endpointUtf8 + "' is no URL: " + e.what());
  }
  // "[::1]" has five characters, so substr(1, 3) leaves "::1". The size test comes first because
  // front() on an empty host is undefined.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return requireSafeComponent(KYRCommon::utf8StringToWide(host), "server host");
}

std::wstring dataRoot() {
  if (std::getenv("VELMOKYRCLIENTDATADIR") != nullptr) return environmentPath("VELMOKYRCLIENTDATADIR");
  const std::wstring xdg = environmentPath("XDG_DATA_HOME");
  // The empty test must stay in front, as front() needs at least one character.
  if (!xdg.empty() && xdg.front() == L'/') return xdg;
  const std::wstring home = environmentPath("HOME");
  return home.empty() ? std::wstring() : home + L"/.local/share";
}

std::wstring getTempFolder() {
  // With the error_code overload a failure is reported here instead of thrown as filesystem_error.
  // The loop below stops at one character, so "/tmp//" becomes "/tmp" while "/" stays as it is.
  std::error_code error;
  std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  if (error) throw std::runtime_error("unable to get temporary folder");
  std::wstring text = folder.wstring();
  while (text.size() > 1 && text.back() == L'/') text.pop_back();
  return text;
}

std::wstring baseFolder() {
  std::lock_guard<std::mutex> hold(baseLock);
  return baseText;
}

LocalFolders getLocalFolders(const std::wstring& name, const std::wstring& version, KYRConnector::IMessenger& messenger,
                             std::string endpointUtf8) {
  messenger.onProgress(MsgLib::message(KYRMSG_KYRP_STARTERMSG, name.c_str(), version.c_str()));
  // Read before endpointUtf8 is overwritten below; read afterwards, the server folder would follow
  // VELMO_KYR_SERVER.
  const std::wstring host = serverHostOf(endpointUtf8);
  if (const char* server = std::getenv("VELMO_KYR_SERVER")) {
    // Reported only: the folders and the connection stay those of the endpoint the launcher was given.
    const std::wstring value = KYRCommon::localCharsToWide(server);
    messenger.onProgress(MsgLib::message(KYRMSG_KYRP_STARTERCHANGE, L"VELMO_KYR_SERVER", value.c_str()));
    endpointUtf8 = server;
  }
  requireSafeComponent(name, "application name");

  // Declared outside the try so that the handler can name the level reached.
  std::wstring base = dataRoot() + L"/VELMO";
  {
    // Published before the folder is made and again once "/KYR" is added, so baseFolder already
    // names the level being worked on if a step fails.
    std::lock_guard<std::mutex> hold(baseLock);
    baseText = base;
  }
  try {
    makeWhenMissing(base);
    base += L"/KYR";
    {
      std::lock_guard<std::mutex> hold(baseLock);
      baseText = base;
    }
    makeWhenMissing(base);
    LocalFolders folders;
    folders.velmoFolder = base + L"/VELMO";
    makeWhenMissing(folders.velmoFolder);
    // host and name have each passed requireSafeComponent, so each adds exactly one level below
    // base.
    folders.serverFolder = base + L"/" + host;
    makeWhenMissing(folders.serverFolder);
    folders.libraryFolder = folders.serverFolder + L"/VelmoKYRLibrary-2.0";
    makeWhenMissing(folders.libraryFolder);
    folders.projectFolder = folders.serverFolder + L"/" + name;
    makeWhenMissing(folders.projectFolder);
    // A new GUID for each call keeps the configurations of two starts apart, even for the same
    // application.
    std::wstring guid;
    KYRCommon::newGuidString(guid);
    folders.configFolder = getTempFolder() + L"/" + guid;
    makeWhenMissing(folders.configFolder);
    return folders;
  } catch (const std::exception&) {
    // Any standard exception from the block ends here, including the one from getTempFolder; the
    // message then still names base, not the temporary folder.
    const std::wstring detail = MsgLib::message(KYRMSG_KYRP_STARTERFOLDER, base.c_str());
    throw ServiceException(KYRMSG_KYRP_STARTERFOLDER, MsgLib::message(KYRMSG_KYRP_STARTERERR).c_str(), detail.c_str());
  }
}

}  // namespace KYRLauncher
