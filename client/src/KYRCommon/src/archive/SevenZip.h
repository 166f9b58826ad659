#pragma once

#include <cstdint>
#include <string>

namespace KYRCommon {

// Bounds on what one archive may make, so that a damaged or hostile archive costs at most this much disk.
struct SevenZipLimits {
  uint64_t maxEntries = 1000000;
  uint64_t maxBytes = uint64_t(64) << 30;
};

// Extracts the 7z archive into `folder` (which the call does not create): every entry, or with `entryName`
// only the one whose stored name (with "/" separators) equals it. Folders on the way are made as needed; a
// folder that cannot be made shows up as a file that cannot be opened. File permissions come from the
// archive, less the umask and without set-uid, set-gid or sticky bits; times are not restored.
//
// Entries never land outside `folder`: a name that is absolute, has a drive letter or a ".." part, a path
// through a symbolic link, and a symbolic link whose target could leave the folder (absolute, or more ".."
// than its depth, or ".." after a name) are refused and end the call.
//
// Returns 0 on success, 1 on failure with the text in last7zError(); entries written before a failure stay.
// Nothing is thrown. Thread: one extraction at a time in the process (the error text is shared).
int extract7zArchive(const std::wstring& archive, const std::wstring& folder, const wchar_t* entryName = nullptr);
int extract7zArchive(const std::wstring& archive, const std::wstring& folder, const wchar_t* entryName,
                     const SevenZipLimits& limits);

// "7z: <message>" for the last failed call, "" after a success.
const char* last7zError();

}  // namespace KYRCommon
