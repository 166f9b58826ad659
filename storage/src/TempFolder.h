#pragma once

#include <ctime>
#include <string>

namespace Storage {

// Whether `folder` is a real folder (no link) owned by this user with no access for anyone else.
bool IsOwnPrivateFolder(const std::string& folder);

// Deletes the entries "vel*" (any case) that are not folders from `folder` when their last write lies more
// than 7 whole days before `now` (both UTC). Nothing is deleted unless the folder passes
// IsOwnPrivateFolder. 0 when the folder was cleaned, 1 when it was refused or could not be read.
int CleanupTempFolderAt(const std::string& folder, std::time_t now);

// Decides the per-user folder under `base` (a system temporary path with a trailing "/"): an existing
// own private folder is taken (`existed` true); a missing one is created 0700 (`existed` false). Returns
// the folder with a trailing "/", or `base` itself when no own folder can be had (`own` false).
std::string PrepareTempFolder(const std::string& base, bool& own, bool& existed);

}  // namespace Storage
