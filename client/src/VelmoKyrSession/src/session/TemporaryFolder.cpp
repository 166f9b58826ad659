/*
 * Gives a session its own scratch directory below the model folder and takes it away again.
 * Creation reports every failure as an exception, while removal only logs the ones it meets on
 * disk, because the session's destructor calls it. The path in the returned structure is all that
 * links the two calls, so the caller has to keep it.
 */
#include "session/TemporaryFolder.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <log4cxx/logger.h>

#include "KYRCommon/TextConversion.h"
#include "common/PathComponent.h"
#include "program/Loggers.h"

namespace fs = std::filesystem;

TemporaryFolder createTemporaryFolder(const std::wstring& modelFolder, const std::wstring& ioSessionId) {
  TemporaryFolder folder;
  if (!ioSessionId.empty()) {
    // The folder is removed with all its content at the end: a name that leads elsewhere would remove
    // someone else's files.
    if (!Common::isSafePathComponent(ioSessionId))
      throw std::runtime_error("the session's I/O id '" + KYRCommon::wideStringToUtf8ForLog(ioSessionId) +
                               "' is no plain folder name");
    folder.name = L"KYRTemp-" + ioSessionId;
  } else {
    std::wstring guid;
    KYRCommon::newGuidString(guid);
    folder.name = L"KYRTemp-" + guid.substr(0, 8);
  }
  const fs::path path = fs::path(KYRCommon::wideStringToUtf8(modelFolder)) / KYRCommon::wideStringToUtf8(folder.name);
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  // A missing folder is the normal case here and may come back with the error code set as well as
  // the type not_found, so only an error with another type counts as a failure.
  if (error && status.type() != fs::file_type::not_found) throw fs::filesystem_error("exists", path, error);
  if (status.type() == fs::file_type::not_found || !fs::exists(status)) {
    fs::create_directories(path, error);
    if (error) throw fs::filesystem_error("create_directories", path, error);
  }
  folder.path = KYRCommon::utf8StringToWide(path.string());
  return folder;
}

void removeTemporaryFolder(const std::wstring& path) {
  const std::string text = KYRCommon::wideStringToUtf8(path);
  LOG4CXX_INFO(sessionLogger(), "removing temporary folder '" << text << "'");
  // The check comes after the log line, so a session that never got a folder still logs the step
  // with an empty path.
  if (path.empty()) return;
  try {
    std::error_code error;
    if (!fs::exists(text, error)) {
      // exists() leaves the code clear for a path that is merely missing. A set code means the
      // state could not be read, and the throw leads to the handler below for a single warning.
      if (error) throw fs::filesystem_error("exists", text, error);
      return;
    }
    fs::remove_all(text, error);
    if (error) throw fs::filesystem_error("remove_all", text, error);
  } catch (const std::exception& e) {
    LOG4CXX_WARN(sessionLogger(), "unable to remove temporary folder '" << text << "': " << e.what());
  } catch (...) {
    LOG4CXX_WARN(sessionLogger(), "unable to remove temporary folder '" << text << "'");
  }
}
