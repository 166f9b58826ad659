#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "guard/WorkerLock.h"

namespace KYRCommon {

// Runs `job` at most once per worker: when `marker` exists nothing happens; otherwise the job runs under
// the worker lock `lockName` (after a second look at the marker, which another process may have written
// meanwhile) and the marker is written after it, holding the lock name.
//
// Failure: a marker whose status cannot be asked throws std::filesystem::filesystem_error for "exists";
// a lock that cannot be taken throws WorkerLockError and the job does not run (it never runs unguarded);
// what the job throws propagates, the lock is released and no marker is written.
// Thread: the caller's; several processes (and threads) may call it at once for the same lock name.
void runOncePerMarker(const std::filesystem::path& marker, const std::wstring& lockName,
                      const std::function<void()>& job, const WorkerLockSettings& locks);

// Writes `text` into the file in the locale's code page. A file that cannot be written is left unwritten
// without an error: the next process then does the work again.
void writeMarkerFile(const std::filesystem::path& path, const std::wstring& text);

}  // namespace KYRCommon
