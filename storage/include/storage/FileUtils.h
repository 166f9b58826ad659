#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "storage/StorageTypes.h"

namespace Storage {

// Longest path, in wide characters, that the file utilities hand to the system (exclusive): longer
// paths are refused, never cut.
constexpr size_t kMaxPath = 260;

// Resolves the NAME of %NAME% parts of paths; registered by the host program, owned by it.
class STORAGE_API PathVariableResolver {
public:
  virtual ~PathVariableResolver();
  virtual std::optional<std::wstring> resolve(const std::wstring& name) = 0;
};

// Replaces the process-wide resolver (nullptr removes it). Not thread-safe; set it at start-up.
STORAGE_API void SetPathVariableResolver(PathVariableResolver* resolver);

// Expands %NAME% parts of `path` into `out`, cut to capacity - 1 characters.
// Returns 0 when the path held no %NAME% part, 1 when every part was resolved, -1 when at least one
// stayed unresolved (it is then left in the text as it stood).
STORAGE_API int ExpandPathVariables(const std::wstring& path, std::wstring& out, size_t capacity);

// Expands `path` for use at the system: false when the expansion is kMaxPath characters or longer.
STORAGE_API bool ExpandPathForSystem(const std::wstring& path, std::wstring& out);

// Whether the (expanded) path names something that exists and is not a folder; `readOnly` receives 1
// for a file without write permission, else 0.
STORAGE_API bool FileExists(const std::wstring& path, int* readOnly = nullptr);

// Opens a plain file with the C library's mode letters plus "u" (UTF-16 text with a byte-order mark).
// The handle is close-on-exec. Reading without "b": a file starting with FF FE comes back binary,
// positioned after the mark; any other file as a text handle at its start. Writing with "u": the mark
// FF FE is written when the file is new, empty or truncated by the mode.
// Returns nullptr (errno set) when the open fails or the expanded path is too long.
STORAGE_API FILE* OpenPlainFile(const std::wstring& path, const char* mode);

// Keeps `depth` older versions: path-1 (newest) .. path-<depth>; the oldest is deleted, path becomes
// path-1. Failed renames are skipped.
STORAGE_API void RotateFileVersions(const std::wstring& path, int depth);
STORAGE_API void RotateFilePair(const std::wstring& path1, const std::wstring& path2, int depth);

// A stack of up to 64 saved current directories. Both change the current directory of the whole
// process: use them from one thread only. 0 on success, 1 on failure (the directory is then unchanged).
STORAGE_API int PushCurrentDirectory(const std::wstring& folder);
STORAGE_API int PopCurrentDirectory();
// The process's current directory (empty when it cannot be read).
STORAGE_API std::wstring CurrentDirectory();

}  // namespace Storage
