/*
 * Moves one file at a time to or from central storage and turns failures to open the local file
 * into service exceptions. An upload activates a served file, makes the storage call, then waits
 * until the server has closed the file with every byte handed out; a replacement puts that upload
 * between a lookup and a deletion of the old version. A download pulls from the server's retriever
 * into a part file. Both directions open their local file before the transfer call, so a bad path
 * starts no transfer.
 */
#include "transfer/FileTransfer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <log4cxx/logger.h>

#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/MsgLib.h"
#include "KYRCommon/TextConversion.h"

namespace velmokyr {
namespace client {

namespace {

log4cxx::LoggerPtr fileTransferLogger() {
  static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("KYR.Common.GenericFileRetriever");
  return l;
}

[[noreturn]] void timedOut() {
  throw ServiceException(KYRMSG_GFR_TIMEDOUT, MsgLib::message(KYRMSG_GFR_TIMEDOUT).c_str(), nullptr);
}

// "Transmitted <KB> KB in <s> seconds ( <KB/s> KB/s)"; a transfer quicker than a millisecond is reported at
// the rate of one millisecond rather than divided by zero.
std::string transmitted(uint64_t bytes, std::chrono::steady_clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  const double seconds = static_cast<double>(ms.count()) / 1000.0;
  // For 2,097,152 bytes in 500 ms the text says 2048 KB and the rate is 2048 / 0.5 = 4096 KB/s.
  const double rate = static_cast<double>(bytes) / 1024.0 / (seconds > 0 ? seconds : 0.001);
  return "Transmitted " + std::to_string(bytes / 1024) + " KB in " + std::to_string(seconds) + " seconds ( " +
         std::to_string(rate) + " KB/s)";
}

// Deactivates the served file however the upload leaves.
class Activation {
public:
  // Keeps only a raw pointer, so the caller's smart pointer must outlive this object. If activate
  // throws, the destructor does not run and nothing is deactivated.
  Activation(DORVI::ICore& core, GenericFileRetriever* served) : core_(core), served_(served) {
    core_.activate(served_, __FILE__, __LINE__);
  }
  ~Activation() {
    // An exception leaving this destructor would end the program, so a failure is only logged.
    try {
      core_.deactivate(served_);
    } catch (...) {
      LOG4CXX_ERROR(fileTransferLogger(), "the served file could not be deactivated");
    }
  }
  Activation(const Activation&) = delete;
  Activation& operator=(const Activation&) = delete;

private:
  DORVI::ICore& core_;
  GenericFileRetriever* served_;
};

}  // namespace

GenericFileRetriever::GenericFileRetriever(const std::string& path, const std::wstring& name)
    : velmokyr::ServedFile(path, name) {}

Common::SmartPtr<GenericFileRetriever> GenericFileRetriever::open(const std::wstring& name, const std::wstring& path) {
  // Cleared so that a non-zero value in the handler stems from this attempt; strerror then gives
  // the reason, and the exception's own text serves when errno stayed 0.
  errno = 0;
  try {
    return Common::SmartPtr<GenericFileRetriever>(new GenericFileRetriever(KYRCommon::wideStringToUtf8(path), name));
  } catch (const std::runtime_error& e) {
    // Taken before the logging and the message lookup, which may change errno.
    const std::string reason = errno != 0 ? std::strerror(errno) : e.what();
    LOG4CXX_ERROR(fileTransferLogger(), "Error while opening file '" << KYRCommon::wideStringToUtf8(path) << "': " << reason);
    const std::wstring wide = KYRCommon::utf8StringToWide(reason);
    throw ServiceException(KYRMSG_GFR_FILEOPENERROR,
                           MsgLib::message(KYRMSG_GFR_FILEOPENERROR, path.c_str(), wide.c_str()).c_str(), nullptr);
  }
}

// Answers the puller, not the uploader: the waiting GenericSendFile learns of the failure from the
// served file's state and raises its own error.
void GenericFileRetriever::readFailed(const std::runtime_error& failure) {
  const std::wstring name = GetName();
  LOG4CXX_ERROR(fileTransferLogger(), "Error while reading file '" << KYRCommon::wideStringToUtf8(name) << "': " << failure.what());
  throw ServiceException(KYRMSG_GFR_FILESEEKFAIL, MsgLib::message(KYRMSG_GFR_FILESEEKFAIL, name.c_str()).c_str(),
                         nullptr);
}

std::wstring GenericSendFile(DORVI::ICore& core, velmokyr::storage::IKYRStorageService& storage,
                             const velmokyr::authentication::KYRTicket& ticket, const std::wstring& fileName,
                             const std::wstring& fullPath, const TransferTarget& target,
                             std::chrono::milliseconds waitSlice) {
  LOG4CXX_INFO(fileTransferLogger(), "GenericSendFile( ..., ticket, fileName = '" << KYRCommon::wideStringToUtf8(fileName) << "', fullPath = '"
                                                                      << KYRCommon::wideStringToUtf8(fullPath)
                                                                      << "', objPath, objLabel, auth, local = False)");
  const Common::SmartPtr<GenericFileRetriever> served = GenericFileRetriever::open(fileName, fullPath);
  const uint64_t size = static_cast<uint64_t>(served->size());
  const auto start = std::chrono::steady_clock::now();
  std::wstring id;
  {
    // Active before PutObjectVersion because the server may pull during that call, and kept until
    // the wait below is over because pulling may go on afterwards. served is declared outside this
    // block and so outlives the deactivation.
    const Activation active(core, served.get());
    try {
      id = storage.PutObjectVersion(ticket, target.objPath, target.objLabel.c_str(), fileName.c_str(), target.auth,
                                    served.get());
    } catch (...) {
      // The server's pull failed because this side's read did: the uploader's own failure tells it better.
      if (served->failed()) timedOut();
      throw;
    }
    LOG4CXX_TRACE(fileTransferLogger(), "storage->PutObjectVersion completed, awaiting NextBytes on retriever");
    uint64_t mark = served->sent();
    // waitSlice limits idleness, not the whole transfer. If sent() goes from 1000 to 1500 within a
    // slice, the mark becomes 1500 and the wait goes on; if the next slice also ends at 1500, the
    // upload fails.
    for (;;) {
      const velmokyr::ServedFile::End end = served->waitClosed(waitSlice);
      if (end == velmokyr::ServedFile::End::Closed) break;
      // A puller that has gone without closing, or a read that failed, ends the upload at once.
      if (end != velmokyr::ServedFile::End::TimedOut) timedOut();
      const uint64_t sent = served->sent();
      if (sent == mark) timedOut();
      mark = sent;
    }
    // A server that closes before it has pulled every byte holds no complete version.
    if (served->sent() != size) {
      LOG4CXX_ERROR(fileTransferLogger(), "the server closed '" << KYRCommon::wideStringToUtf8(fullPath) << "' after " << served->sent() << " of "
                                                     << size << " bytes");
      timedOut();
    }
  }
  LOG4CXX_INFO(fileTransferLogger(), "GenericSendFile( ..., fileName = '" << KYRCommon::wideStringToUtf8(fileName) << "', ... ) "
                                                              << transmitted(size, start));
  return id;
}

std::wstring GenericReplaceFile(DORVI::ICore& core, velmokyr::storage::IKYRStorageService& storage,
                                const velmokyr::authentication::KYRTicket& ticket, const std::wstring& fileName,
                                const std::wstring& fullPath, const TransferTarget& target,
                                std::chrono::milliseconds waitSlice) {
  std::wstring previous;
  try {
    // Looked up before the upload, because afterwards the last version would be the new one and
    // the deletion would hit it.
    const auto found = storage.GetObjectInfo(ticket, target.objPath, {target.objLabel});
    // No record, or more than one, leaves previous empty, and nothing is deleted later.
    if (found.size() == 1) previous = found[0].lastVersionID;
  } catch (...) {
    LOG4CXX_DEBUG(fileTransferLogger(), "GenericReplaceFile: the object's last version could not be looked up");
  }
  // A failed upload throws here, ahead of the deletion, so the earlier version is not deleted.
  const std::wstring id = GenericSendFile(core, storage, ticket, fileName, fullPath, target, waitSlice);
  if (!previous.empty()) {
    try {
      // The new version is already stored, so a failed deletion leaves an extra version behind but
      // must not turn the upload into a failure.
      storage.DeleteObjectVersion(ticket, {previous});
    } catch (...) {
      LOG4CXX_WARN(fileTransferLogger(), "GenericReplaceFile: the previous version " << KYRCommon::wideStringToUtf8(previous) << " stays");
    }
  }
  return id;
}

std::wstring GenericReceiveFile(velmokyr::storage::IKYRStorageService& storage,
                                const velmokyr::authentication::KYRTicket& ticket, std::wstring storedId,
                                const std::wstring& fullPath, ProgressNotifier* progress) {
  LOG4CXX_TRACE(fileTransferLogger(), "GenericReceiveFile( ..., ticket, storedId = '" << KYRCommon::wideStringToUtf8(storedId) << "', fullPath = '"
                                                                         << KYRCommon::wideStringToUtf8(fullPath) << "', local = False)");
  const std::string path = KYRCommon::wideStringToUtf8(fullPath);
  // The part file the puller writes is made before the server is asked for anything.
  std::unique_ptr<velmokyr::PartFile> part;
  try {
    part.reset(new velmokyr::PartFile(path));
  } catch (const std::runtime_error& e) {
    LOG4CXX_ERROR(fileTransferLogger(), "GenericReceiveFile: " << e.what());
    throw ServiceException(0, (L"Cannot open file for writing: " + fullPath).c_str(), nullptr);
  }
  const auto start = std::chrono::steady_clock::now();
  const Common::SmartPtr<velmokyr::storage::IFileRetriever> retriever = storage.GetObjectVersion(ticket, storedId.c_str());
  // A server that knows no such version answers with no retriever.
  if (!retriever)
    throw ServiceException(KYRMSG_GFR_FILEMIS, MsgLib::message(KYRMSG_GFR_FILEMIS).c_str(), storedId.c_str());
  uint64_t announced = 0;
  velmokyr::pullFile(*retriever, *part, [&](uint64_t received, uint64_t size) {
    // Kept for the log line after the pull, which needs the size once this callback is done.
    announced = size;
    // The percentage is computed in double, so the multiplication by 100 cannot overflow an
    // integer, and is then cut down: 999 of 1000 bytes shows 99. An empty file shows 100 instead
    // of dividing 0 by 0.
    if (progress != nullptr)
      progress->setProgress(size == 0 ? 100 : static_cast<int>(static_cast<double>(received) * 100.0 /
                                                                static_cast<double>(size)));
  });
  LOG4CXX_INFO(fileTransferLogger(), "GenericReceiveFile( ..., fullPath = '" << path << "', ... ) "
                                                                 << transmitted(announced, start));
  return storedId;
}

std::wstring safeLocalFileName(const std::wstring& stored) {
  const bool plain = !stored.empty() && stored != L"." && stored != L".." &&
                     stored.find_first_of(L"/\\:") == std::wstring::npos &&
                     std::all_of(stored.begin(), stored.end(), [](wchar_t c) { return c >= 0x20 && c != 0x7F; });
  if (!plain) throw std::runtime_error("the stored file name '" + KYRCommon::wideStringToUtf8(stored) + "' is not a plain file name");
  return stored;
}

}  // namespace client
}  // namespace velmokyr
