#pragma once

// The case file system the modelling system sees under the prefix "KYR:": folders are buckets of central
// storage, case files objects. Each path operation builds one DMResourceReference for its path and
// forwards to it; opening a case file goes to the cache-file manager, which keeps a local copy of each
// opened case and downloads it only when the central version has changed.
//
// The root folders offered are the user's own case folder (created on first need) and the shared case
// folder of the model (only when it exists), named from the signed-in user's environment and name and the
// start-up argument "_kyr-modelname"; a name that would step out of its place in the path (a separator,
// "." or "..") leaves its root out.
//
// Ownership: owns its cache-file manager and with it every cached case file; the texts it returns stay
// valid until the next call of the same slot. Thread: the modelling system's, one call at a time.
// Failure: every slot reports failure only through its result and log lines; nothing is thrown out.

#include <memory>
#include <string>
#include <vector>

#include "cases/VirtualFileSystem.h"

namespace SFS {

class DMCacheFileManager;

// The storage service's date text ("%d-%d-%d %d:%d:%d", fields missing at the end keep 2000-01-01
// 00:00:00) as a time stamp, taken as written (no time zone). False for a text of which no field reads
// and for a moment that does not exist (month 13, 30 February, hour 24): no made-up date is reported.
bool ParseStorageTime(const std::wstring& text, FileTime& time);

class DMFileSystem : public IFileSystem {
public:
  DMFileSystem();
  ~DMFileSystem() override;
  DMFileSystem(const DMFileSystem&) = delete;
  DMFileSystem& operator=(const DMFileSystem&) = delete;

  bool Exists(const wchar_t* path, bool* isFolder) override;
  int GetAccessFlags(const wchar_t* path) override;
  bool IsFolder(const wchar_t* path) override;
  bool IsFile(const wchar_t* path) override;
  bool IsValidPath(const wchar_t* path) override;
  bool Remove(const wchar_t* path) override;
  bool CreateFolder(const wchar_t* path) override;
  bool GetModificationTime(const wchar_t* path, FileTime& time) override;
  bool GetSize(const wchar_t* path, uint64_t& size) override;
  void VisitFolderContent(const wchar_t* path, IFileSystemFolderVisitor& visitor) const override;
  const wchar_t* MapPath(const wchar_t* path) override;
  const wchar_t* GetPrefix() override;
  const wchar_t* GetDisplayName() override;
  IStorageFile* OpenStorageFile(const wchar_t* path) override;
  bool CopyToLocalFile(const wchar_t* centralPath, const wchar_t* localName, FileTime& time) const override;
  bool CopyFromLocalFile(const wchar_t* centralPath, const wchar_t* localName, FileTime& time) override;
  bool IsSamePath(const wchar_t* a, const wchar_t* b) override;
  const wchar_t* GetRootFolder(int index) override;

  // The model's name from the start-up argument "_kyr-modelname"; looked up again while it is empty.
  const std::wstring& GetModelName();

  // What the cached case files use: the slots' transfers, with the version id beside the date so that
  // two versions stored within the same second are told apart. `versionId` is what the local copy holds
  // (empty: unknown) and is updated with `time` on success.
  bool RefreshLocalCopy(const std::wstring& centralPath, const std::wstring& localName, FileTime& time,
                        std::wstring& versionId) const;
  bool StoreLocalCopy(const std::wstring& centralPath, const std::wstring& localName, FileTime& time,
                      std::wstring& versionId);
  // Whether the path names a case file: 1 yes, 0 no, -1 the lookup failed (so nothing is known).
  int ProbeFile(const std::wstring& centralPath) const;

  DMCacheFileManager& cacheFiles() { return *cacheFiles_; }

  static constexpr const wchar_t* kDisplayName = L"KYR Central Storage";
  static constexpr const wchar_t* kUserRootName = L"KYR User Cases";
  static constexpr const wchar_t* kSharedRootName = L"KYR Shared Cases";

private:
  bool userCasesRoot(std::wstring& entry);
  bool sharedCasesRoot(std::wstring& entry);

  std::unique_ptr<DMCacheFileManager> cacheFiles_;
  std::wstring modelName_;
  std::vector<std::wstring> roots_;
};

}  // namespace SFS
