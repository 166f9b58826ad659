#pragma once

// Moving one file between a local file and central storage. Both directions are pulls: for an upload the
// client serves its file (a GenericFileRetriever) and the server pulls it while and after PutObjectVersion
// runs; for a download the server hands out a retriever of its own and the client pulls it.
//
// Thread: the caller's, blocked for the whole transfer; the served file answers on the remote-invocation
// core's dispatcher threads meanwhile, under its own lock. Failures are raised, never returned.

#include <chrono>
#include <string>
#include <vector>

#include "DORVI/ICore.h"
#include "common/RefCnt.h"
#include "velmokyr/FileTransfer.h"
#include "velmokyr/authentication/Records.h"
#include "velmokyr/storage/Services.h"

namespace velmokyr {
namespace client {

// The longest the uploader waits without a new look at the progress: a transfer that hands out no byte in a
// whole slice has stalled.
constexpr std::chrono::milliseconds kTransferWaitSlice{1200000};

// Told the whole percentage of a download after every chunk, the final empty one included.
class ProgressNotifier {
public:
  virtual ~ProgressNotifier() = default;
  virtual void setProgress(int percent) = 0;
};

// The client's served file of one upload. A short read is answered to the puller as ServiceException 556.
class GenericFileRetriever : public velmokyr::ServedFile {
public:
  // ServiceException 558 when the file at `path` cannot be opened for reading.
  static Common::SmartPtr<GenericFileRetriever> open(const std::wstring& name, const std::wstring& path);

protected:
  [[noreturn]] void readFailed(const std::runtime_error& failure) override;

private:
  GenericFileRetriever(const std::string& path, const std::wstring& name);
};

struct TransferTarget {
  std::vector<std::wstring> objPath;
  std::wstring objLabel;
  std::vector<velmokyr::authentication::KYREntityAuthorization> auth;
};

// Uploads the file at `fullPath` as a new version of the object, reported to the server as `fileName`, and
// returns the new version's id. ServiceException 558 when the file cannot be opened; 563 when the server
// pulls nothing for a whole `waitSlice`, goes without closing, closes before it has pulled every byte, or a
// read of the file fails; the server's failure as it came. The served file is deactivated on every exit.
std::wstring GenericSendFile(DORVI::ICore& core, velmokyr::storage::IKYRStorageService& storage,
                             const velmokyr::authentication::KYRTicket& ticket, const std::wstring& fileName,
                             const std::wstring& fullPath, const TransferTarget& target,
                             std::chrono::milliseconds waitSlice = kTransferWaitSlice);

// GenericSendFile, then the deletion of the version that was the object's last one before the upload (when
// exactly one object record was found); the lookup's and the deletion's failures are ignored.
std::wstring GenericReplaceFile(DORVI::ICore& core, velmokyr::storage::IKYRStorageService& storage,
                                const velmokyr::authentication::KYRTicket& ticket, const std::wstring& fileName,
                                const std::wstring& fullPath, const TransferTarget& target,
                                std::chrono::milliseconds waitSlice = kTransferWaitSlice);

// Downloads the version `storedId` into `fullPath` and returns `storedId`. The bytes go to a part file beside
// the target (velmokyr::PartFile) that replaces it only when every announced byte has come: a failed download
// leaves the target as it was and no part file. ServiceException 0 "Cannot open file for writing: " + path
// when the target's folder takes no file or the target is not a regular file (a link, a folder, a device;
// nothing is asked of the server then); ServiceException 560 "File missing/" + id when
// the server hands out no retriever for the id; the server's failures as they came;
// std::runtime_error for a transfer that does not match its announced size or a local write failure.
std::wstring GenericReceiveFile(velmokyr::storage::IKYRStorageService& storage,
                                const velmokyr::authentication::KYRTicket& ticket, std::wstring storedId,
                                const std::wstring& fullPath, ProgressNotifier* progress);

// The name a stored file may take inside a local folder: `stored` when it is a plain name, else
// std::runtime_error (a server-supplied name never leaves the folder: no separators, drive, "." or "..").
std::wstring safeLocalFileName(const std::wstring& stored);

}  // namespace client
}  // namespace velmokyr
