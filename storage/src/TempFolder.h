#pragma once

#include <ctime>
#include <string>

namespace Storage {

// Whether `folder` is a real folder (no link) owned by this user with no access for anyone else.
bool IsOwnPrivateFolder(const std::string& folder);

// Transaction logs are named with this prefix (any case) in the per-user folder.
constexpr char kTransactionLogPrefix[] = "vellog";

// Deletes the entries "vel*" (any case) that are not folders from `folder` when their last write lies more
// than 7 whole days before `now` (both UTC), and transaction logs after a minute: a log lives only as long as
// the process that holds it. An entry that an open file description holds a lock on belongs to a live process
// and stays. Nothing is deleted unless the folder passes IsOwnPrivateFolder. 0 when the folder was cleaned, 1
// when it was refused or could not be read.
int CleanupTempFolderAt(const std::string& folder, std::time_t now);

// Decides the per-user folder under `base` (a system temporary path with a trailing "/"): an existing
// own private folder is taken (`existed` true); a missing one is created 0700 (`existed` false). Returns
// the folder with a trailing "/", or `base` itself when no own folder can be had (`own` false).
std::string PrepareTempFolder(const std::string& base, bool& own, bool& existed);

// The per-user folder under the system temporary path as it is now ($TMPDIR, else /tmp), decided afresh at
// every call as PrepareTempFolder does; VelmoTempFolder keeps the first answer of the process.
std::string CurrentTempFolder(bool& own);

}  // namespace Storage
