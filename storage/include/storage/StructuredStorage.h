#pragma once

#include <memory>
#include <string>

#include "storage/IBaseStorage.h"

namespace Storage {

// The structured-storage back end: a storage tree in a compound file (versions 3 and 4 are read, version 3 is
// written). The tree is held in memory with stream bytes left in the file until they change; the file is
// rewritten whole beside itself and renamed over the old one, so it is always either the old or the new tree.
//
// Modes: the access bits (STGM_READ, STGM_WRITE, STGM_READWRITE) decide what may change. A file opened with
// STGM_TRANSACTED takes its changes to disk only at Commit of the top storage, and Revert drops them (elements
// opened before then answer STG_E_REVERTED); without it the changes are written at Commit and when the last
// object of the file goes. Sharing between openers of one file (also across processes): STGM_SHARE_EXCLUSIVE,
// STGM_SHARE_DENY_WRITE, STGM_SHARE_DENY_READ and STGM_SHARE_DENY_NONE (or no share bits) as on Windows; a
// conflict gives STG_E_SHAREVIOLATION. STGM_PRIORITY opens for reading. STGM_CONVERT on creation keeps the bytes
// of an existing file in a stream "CONTENTS" (STG_S_CONVERTED). Sub-elements take the same access bits; a
// transacted flag on them is taken as part of the file's transaction.
//
// Element names: 1 to 31 UTF-16 units without '/', '\', ':', '!' (STG_E_INVALIDNAME otherwise), matched
// without regard to case. Streams hold at most 4 GiB - 1 bytes.

constexpr StorageMode STGM_SHARE_DENY_NONE = 0x40;
constexpr StorageMode STGM_SHARE_DENY_READ = 0x30;

constexpr StorageResult STG_E_INVALIDFUNCTION = static_cast<StorageResult>(0x80030001u);
constexpr StorageResult STG_E_WRITEFAULT = static_cast<StorageResult>(0x8003001Du);
constexpr StorageResult STG_E_READFAULT = static_cast<StorageResult>(0x8003001Eu);
constexpr StorageResult STG_E_MEDIUMFULL = static_cast<StorageResult>(0x80030070u);
constexpr StorageResult STG_E_INVALIDHEADER = static_cast<StorageResult>(0x800300FBu);
constexpr StorageResult STG_E_INVALIDNAME = static_cast<StorageResult>(0x800300FCu);
constexpr StorageResult STG_E_INVALIDFLAG = static_cast<StorageResult>(0x800300FFu);
constexpr StorageResult STG_E_REVERTED = static_cast<StorageResult>(0x80030102u);
constexpr StorageResult STG_E_DOCFILECORRUPT = static_cast<StorageResult>(0x80030109u);
constexpr StorageResult STG_S_CONVERTED = static_cast<StorageResult>(0x00030200u);

// S_OK when `path` holds a compound file's signature, S_FALSE when it does not, STG_E_FILENOTFOUND when it
// cannot be opened.
STORAGE_API StorageResult StgIsStorageFile(const std::wstring& path);

// Opens an existing compound file. A missing file gives STG_E_FILENOTFOUND, a file that is not a compound
// file STG_E_FILEALREADYEXISTS, a header of another version STG_E_INVALIDHEADER, a damaged structure
// STG_E_DOCFILECORRUPT.
STORAGE_API StorageResult OpenStructuredStorageFile(const std::wstring& path, StorageMode mode,
                                                    std::unique_ptr<IBaseStorage>& storage);
// Creates a compound file holding an empty tree. An existing file is replaced only with STGM_CREATE (or kept
// as "CONTENTS" with STGM_CONVERT); otherwise STG_E_FILEALREADYEXISTS.
STORAGE_API StorageResult CreateStructuredStorageFile(const std::wstring& path, StorageMode mode,
                                                      std::unique_ptr<IBaseStorage>& storage);

}  // namespace Storage
