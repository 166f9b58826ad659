/*
 * Puts a case type name into a temporary compound storage under a stream named by the key. The
 * constructor does all the work in a fixed order: claim a fresh file name on disk, build the
 * storage over it, open the stream, convert the name, write it. Each step that fails logs and
 * returns, leaving valid_ false. Once a file has been claimed, path_ stays set even on failure,
 * and this is what makes the destructor remove a half-made file too.
 */
#include "cases/TypesFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <unistd.h>

#include <log4cxx/logger.h>

#include "KYRCommon/TextConversion.h"
#include "common/TextConversion.h"
#include "storage/GenericFile.h"
#include "storage/StorageUtils.h"
#include "storage/TempFiles.h"

namespace SFS {
namespace {

log4cxx::LoggerPtr typesFileLogger() {
  static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("KYR.Client.Library.Cases.TypesFile");
  return l;
}

// One generator serves all threads, and the mutex is needed because drawing a number changes its
// state. The numbers only make a clash unlikely; the exclusive create in makeUniqueTypesFile is
// what rules out sharing a file.
uint64_t nextNumber() {
  static std::mutex mutex;
  static std::mt19937_64 numbers{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mutex);
  return numbers();
}

// Creates a new file of our own (never one that is there already, nor through a link); its path, or empty.
std::wstring makeUniqueTypesFile() {
  const std::wstring folder = Storage::VelmoTempFolder();
  for (int i = 0; i < TypesFile::kMaxAttempts; ++i) {
    const std::wstring path = folder + L"typesfile-" + std::to_wstring(nextNumber()) + L".tmp";
    const int fd = ::open(KYRCommon::wideStringToUtf8(path).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    // Only a name already taken is worth another number. Other errors, such as a missing folder or
    // a full disk, would meet the next name as well, so they end the search at once.
    if (errno != EEXIST) {
      LOG4CXX_ERROR(typesFileLogger(), "Unable to create temporary TypesFile '" << KYRCommon::wideStringToUtf8(path) << "': " << std::strerror(errno));
      return std::wstring();
    }
  }
  LOG4CXX_ERROR(typesFileLogger(), "Unable to create unique temporary TypesFile path");
  return std::wstring();
}

// The name in the current C locale's multibyte encoding, when it fits (with its zero byte) in the bound.
bool toMultibyte(const std::wstring& name, std::string& out) {
  try {
    out = Common::wideToLocal(name.c_str());
  } catch (const Common::CharSetConverter::Exception&) {
    return false;
  }
  // The bound counts bytes, not characters: 127 bytes of text plus the zero byte make 128 and
  // pass, while 128 bytes of text are refused.
  return out.size() + 1 <= TypesFile::kMaxTypeNameBytes;
}

}  // namespace

TypesFile::TypesFile(const std::wstring& caseTypeName, const std::wstring& keyName) {
  path_ = makeUniqueTypesFile();
  if (path_.empty()) return;
  LOG4CXX_DEBUG(typesFileLogger(), "Generating temporary TypesFile '" << KYRCommon::wideStringToUtf8(path_) << "', with keyName = '" << KYRCommon::wideStringToUtf8(keyName)
                                                             << "' and caseTypeName = '" << KYRCommon::wideStringToUtf8(caseTypeName) << "'");
  std::unique_ptr<Storage::IBaseStorage> storage = Storage::StgCreateStorageFile(path_, false, 1, true);
  if (!storage) {
    LOG4CXX_ERROR(typesFileLogger(), "Unable to generate temporary TypesFile '" << KYRCommon::wideStringToUtf8(path_) << "'");
    return;
  }
  Storage::GenericFile file;
  if (Storage::GFopen(keyName.c_str(), L"w", storage.get(), &file) == nullptr) {
    LOG4CXX_ERROR(typesFileLogger(), "Unable to GFopen in TypesFile '" << KYRCommon::wideStringToUtf8(path_) << "', for (sub)filename '"
                                                             << KYRCommon::wideStringToUtf8(keyName) << "'");
    Storage::StgCloseStorage(std::move(storage));
    return;
  }
  std::string bytes;
  if (!toMultibyte(caseTypeName, bytes)) {
    LOG4CXX_ERROR(typesFileLogger(), "Failed to convert caseTypeName to multibyte string");
    // The stream lives inside the storage, so on every way out it is closed before the storage is.
    Storage::GFclose(&file);
    Storage::StgCloseStorage(std::move(storage));
    return;
  }
  int error = 0;
  // The zero byte that c_str() guarantees is written as part of the content: "abc" goes out as 4
  // bytes, and valid_ becomes true only if all 4 were taken.
  const size_t written = Storage::GFwrite(bytes.c_str(), 1, bytes.size() + 1, &file, &error);
  Storage::GFclose(&file);
  Storage::StgCloseStorage(std::move(storage));
  valid_ = written == bytes.size() + 1;
  if (!valid_) LOG4CXX_ERROR(typesFileLogger(), "Unable to write TypesFile '" << KYRCommon::wideStringToUtf8(path_) << "'");
}

TypesFile::~TypesFile() {
  if (path_.empty()) return;
  // Building the log text or removing the file may throw, and an exception leaving a destructor
  // would end the process.
  try {
    LOG4CXX_DEBUG(typesFileLogger(), "Removing temporary TypesFile '" << KYRCommon::wideStringToUtf8(path_) << "'");
    Storage::RemoveFileForced(path_);
  } catch (...) {
  }
}

}  // namespace SFS
