#pragma once

#include <string>

namespace Storage {

// The folder of `path`: "." for a bare name, "/" for a name at the root.
std::string FolderOf(const std::string& path);

// Forces the entries of the folder that holds `path` (a name created, renamed or removed there) to disk.
// False (errno set) when the folder cannot be opened or synced.
bool SyncFolderOf(const std::string& path);

// How a durable replacement treats a file already at the target's name.
enum class ReplaceExisting { Yes, No };

// Puts the new file `from`, filled beside `to` on the same file system, in the place of `to` so that a crash
// at any moment leaves either the old file or the new one whole under that name: forces the new file's
// contents to disk (through `fd`, or through a descriptor of its own on `from` when `fd` is negative),
// renames it onto `to` and forces the folder entry to disk. With ReplaceExisting::No an existing `to` fails
// the call with EEXIST (a file system that cannot rename so links and unlinks instead).
// False (errno set) on any failure; `placed` tells whether the new file is under the name `to` (only a failed
// folder sync leaves it placed and the call false).
bool DurableReplace(int fd, const std::string& from, const std::string& to, ReplaceExisting existing,
                    bool& placed);

}  // namespace Storage
