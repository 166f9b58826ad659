#pragma once

// One path of the case file system ("KYR:" followed by folder and file names separated by "\" or "/"),
// parsed and mapped onto central storage: a folder is a bucket, a case file an object whose label is the
// last name. The case file system makes one reference per path operation and drops it afterwards.
//
// The path comes from the modelling system and from names the server lists, so parsing is strict: a
// reference never names anything outside the folder its text names. A path that would climb above the
// root (an unmatched ".."), holds an empty name ("a//b"), a forbidden character ('?', ':', '*', '<', '>',
// '|', '"') or an ASCII control character after the prefix is not valid and has no components; the
// operations treat such a reference as naming nothing.
//
// The operations ask the process-wide storage information cache (DMResourceCache), each call with the
// client instance's ticket in at most two attempts: an expired ticket (server error 200) in the first is
// renewed, a lost connection resets the link; a connection lost in both attempts is a failure without an
// exception. Every other failure is logged ("Exception for resource '<path>' during <context>: <text>") and
// becomes a false result, so nothing of this class throws.
//
// Value semantics: the components are fixed by the constructor and no operation changes them. Thread: one
// thread at a time (the modelling system's). Failure: the constructor never fails.

#include <cstdint>
#include <string>
#include <vector>

#include "velmokyr/authentication/Records.h"

namespace SFS {

class DMFileSystem;

class DMResourceReference {
public:
  // `fileSystem`: the case file system the reference was made for; not owned, may be null.
  DMResourceReference(const std::wstring& path, const DMFileSystem* fileSystem);
  DMResourceReference(const DMResourceReference&) = delete;
  DMResourceReference& operator=(const DMResourceReference&) = delete;

  // The path names the root: "KYR:", "KYR:\" or "KYR:/" (the prefix in any letter case).
  bool isRoot() const { return root_; }
  bool isValid() const { return valid_; }
  // The normalised names after the prefix; empty for the root, for a path that folds to the root ("KYR:/a/..")
  // and for a path that is not valid.
  const std::vector<std::wstring>& components() const { return components_; }
  const DMFileSystem* fileSystem() const { return fileSystem_; }

  // Splits the components into a bucket path and a label list of at most one name: the last name is the
  // label, or part of the path too when `asFolder`. Both outputs are emptied first; they stay empty for a
  // reference without components.
  void GetPathAndLabel(std::vector<std::wstring>& path, std::vector<std::wstring>& label, bool asFolder) const;
  // "KYR:" followed by "\" and each component; "KYR:" for the root.
  std::wstring GetResourcePath() const;

  // Entries of a folder listing: `name` is the entry's full path, `createDate` the storage's date text.
  class IDMFolderVisitor {
  public:
    virtual ~IDMFolderVisitor() = default;
    virtual bool Visit(const std::wstring& name, const std::wstring& createDate, const uint64_t& size,
                       bool isFolder) = 0;
  };

  // Whether the path names a case file (an object with a version) or a folder (a bucket); the root and a
  // path that folds to it are a folder without asking. `isFolder` may be null.
  bool Exists(bool* isFolder) const { return Exists(isFolder, nullptr); }
  // The same; `failed` (may be null) is set when nothing was found because a lookup failed, so that a
  // caller can tell "not there" from "not known".
  bool Exists(bool* isFolder, bool* failed) const;
  // The user's rights on the path: those of the case file, else of the folder of that name, else of the
  // nearest existing folder above it. False only for a path that is not valid; the root gives neither right.
  bool GetAccessFlags(bool& canWrite, bool& canRead) const;
  // Creates the folder and any missing folder above it, each with its parent's authorization list; the
  // top-level folders are never created. True when the folder exists afterwards.
  bool CreateFolder() const;
  // Removes a folder with one bucket deletion, or a case file with all its versions and its companion
  // object ("<label>.types"). A top-level folder is never removed.
  bool RemoveResource() const;
  // The last version of a case file; each output may be null. Outputs are written only on success.
  bool GetLastVersionInfo(std::wstring* lastVersionId, std::wstring* createDate, int64_t* size) const;
  bool GetLastVersionDate(std::wstring& createDate) const { return GetLastVersionInfo(nullptr, &createDate, nullptr); }
  bool GetLastVersionSize(int64_t& size) const { return GetLastVersionInfo(nullptr, nullptr, &size); }
  // Reports the folder's sub-folders (size 0), then its objects, page by page. A listing ends at a
  // continuation token the server repeats and after kMaxListingPages pages of each kind.
  void VisitFolderContent(IDMFolderVisitor& visitor) const;

  // Writes the case file's last version into the local file `localName`, which holds either the whole
  // version or, after any failure, what it held before.
  bool DownloadFile(const std::wstring& localName) const;
  // Stores the local file `localName` as the case file's new version, named by the local file's name and
  // carrying the authorization list of its folder, which is created first when missing. The version that
  // was the last before is deleted only once the new one is stored whole. A case file cannot lie directly
  // in the root.
  bool UploadFile(const std::wstring& localName) const;

  static constexpr int kMaxListingPages = 100000;

  // The fixed texts of the file system's paths.
  static constexpr const wchar_t* kPrefix = L"KYR:";
  static constexpr const wchar_t* kCompanionSuffix = L".types";

private:
  using Names = std::vector<std::wstring>;
  using Auth = std::vector<velmokyr::authentication::KYREntityAuthorization>;

  bool parsePrefix(const std::wstring& path, size_t& rest);
  // Logs the exception being handled; to be called inside a catch block.
  void HandleException(const char* context) const;
  bool ExistsAt(const Names& path, const Names& label, bool* isFolder, bool* failed = nullptr) const;
  bool GetFolderAuthorizationVector(const Names& path, const Names& label, Auth& out) const;
  bool GetFolderAuthorizationVector(const Names& bucketPath, Auth& out) const;
  bool EvaluateAccessFlags(const Auth& list, bool& canWrite, bool& canRead) const;
  bool CreateFolderPath(const Names& path, const Names& label) const;

  bool root_ = false;
  bool valid_ = false;
  std::vector<std::wstring> components_;
  const DMFileSystem* fileSystem_;
};

}  // namespace SFS
