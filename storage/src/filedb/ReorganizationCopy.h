#pragma once

#include <string>

namespace Storage {

// The file a database path names: the target of a link, so that a reorganisation rewrites it rather than
// replacing the link; the path itself when it cannot be resolved.
std::string databaseFileOf(const std::string& databasePath);

// The copy a reorganisation writes beside the database file before renaming it over the file: "<path>.~dbf".
std::string reorganizationCopyFor(const std::string& databasePath);

// Removes a copy left beside the file databasePath names by a reorganisation whose process died. Only the holder of the
// database's write lock reorganises it, so the caller must hold that lock; then any copy there is a leftover.
// Only a regular file of this user that is empty or begins with a FileDB magic or with a zero word (a header
// not written yet) is taken for one.
void removeLeftoverReorganizationCopy(const std::string& databasePath);

}  // namespace Storage
