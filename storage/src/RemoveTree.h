#pragma once

#include <string>

namespace Storage {

// Deletes a file or a folder with everything in it, never following a symbolic link. Goes on past entries
// it cannot delete and returns false (errno set to the first
// failure) when anything of the tree remains.
bool RemoveTree(const std::string& path);

}  // namespace Storage
