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
// Value semantics: the components are fixed by the constructor and no operation changes them. Thread: one
// thread at a time (the modelling system's). Failure: the constructor never fails.

#include <string>
#include <vector>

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

  // The fixed texts of the file system's paths.
  static constexpr const wchar_t* kPrefix = L"KYR:";
  static constexpr const wchar_t* kCompanionSuffix = L".types";

private:
  bool parsePrefix(const std::wstring& path, size_t& rest);

  bool root_ = false;
  bool valid_ = false;
  std::vector<std::wstring> components_;
  const DMFileSystem* fileSystem_;
};

}  // namespace SFS
