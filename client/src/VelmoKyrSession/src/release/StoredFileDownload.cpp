/*
 * Fetches one stored object into a file in a fixed order: open the part file, ask storage for a
 * retriever, pull the bytes, log the rate. Since opening comes first, a folder that can't be
 * written to costs no request to the server. Failures from the last two steps pass through
 * unchanged.
 */
#include "release/StoredFileDownload.h"

#include <chrono>
#include <memory>
#include <stdexcept>

#include <log4cxx/logger.h>

#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/MessageIds.h"
#include "KYRCommon/MsgLib.h"
#include "KYRCommon/TextConversion.h"
#include "velmokyr/FileTransfer.h"

namespace kyrsession {
namespace {

log4cxx::LoggerPtr storedFileDownloadLogger() {
  static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("KYR.VelmoKyrSession");
  return l;
}

}  // namespace

void downloadStoredFile(velmokyr::storage::IKYRStorageService& storage,
                        const velmokyr::authentication::KYRTicket& ticket, const std::wstring& storedId,
                        const std::filesystem::path& path) {
  // The part file is made before the server is asked for anything: a folder that takes no file fails first.
  std::unique_ptr<velmokyr::PartFile> part;
  try {
    part = std::make_unique<velmokyr::PartFile>(path.string());
  } catch (const std::runtime_error& e) {
    // The reason is logged here because the exception thrown below carries the path alone.
    LOG4CXX_ERROR(storedFileDownloadLogger(), "downloading '" << path.string() << "': " << e.what());
    throw ServiceException(0, (L"Cannot open file for writing: " + KYRCommon::utf8StringToWide(path.string())).c_str(),
                           nullptr);
  }
  // Started before the retriever is requested, so the logged time includes the server's lookup as
  // well as the transfer.
  const auto start = std::chrono::steady_clock::now();
  const Common::SmartPtr<velmokyr::storage::IFileRetriever> retriever = storage.GetObjectVersion(ticket, storedId.c_str());
  if (!retriever) {
    throw ServiceException(KYRMSG_GFR_FILEMIS, MsgLib::message(KYRMSG_GFR_FILEMIS).c_str(), storedId.c_str());
  }
  const uint64_t bytes = velmokyr::pullFile(*retriever, *part, nullptr);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The size is cut to whole KB but the rate is not: 1536 bytes in 0.5 seconds give "1 KB" and 3
  // KB/s. A measured time of zero counts as 0.001 seconds, which avoids a division by zero.
  LOG4CXX_INFO(storedFileDownloadLogger(), "Downloaded '" << path.string() << "': " << bytes / 1024 << " KB in " << seconds
                                        << " seconds (" << static_cast<double>(bytes) / 1024.0 / (seconds > 0 ? seconds : 0.001)
                                        << " KB/s)");
}

}  // namespace kyrsession
