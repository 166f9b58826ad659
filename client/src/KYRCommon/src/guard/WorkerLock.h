#pragma once

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/Descriptor.h"

namespace KYRCommon {

// A failure to take the once-per-worker lock: the lock folder is unusable or unsafe, or the wait ran out.
// The guarded work is then not done.
class WorkerLockError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Where the locks of the once-per-worker guard live and how long a process waits for one.
struct WorkerLockSettings {
  // Shared by every session host of the worker: created with mode 2770, so only the worker group (the
  // folder's group) may enter it; a folder that others may enter is refused.
  std::filesystem::path globalFolder;
  // Used only when the global folder cannot be made or opened; it serialises the processes of this user
  // alone. Empty: no such fallback.
  std::filesystem::path localFolder;
  // A holder that hangs inside its work must not block every other session for ever.
  std::chrono::milliseconds maxWait{std::chrono::minutes(30)};

  // The worker's settings: "<workspace>/.locks", and "$XDG_RUNTIME_DIR/velmokyr-locks" when that variable
  // names an absolute folder.
  static WorkerLockSettings forWorkspace(const std::filesystem::path& workspace);
};

// An exclusive flock on "<folder>/<lock name>.lock". The kernel releases it when the descriptor closes,
// also when the holding process is killed. Thread: one owner; not copyable.
class WorkerLock {
public:
  // Takes the lock, waiting at most settings.maxWait. Throws WorkerLockError when neither folder can be
  // used, a folder is open to others, or the wait runs out; the text names the lock and the reason.
  WorkerLock(const WorkerLockSettings& settings, const std::wstring& lockName);
  WorkerLock(const WorkerLock&) = delete;
  WorkerLock& operator=(const WorkerLock&) = delete;

  // The file that holds the lock.
  const std::filesystem::path& path() const { return path_; }

  // The file name (without folder) a lock name maps to: bytes of its UTF-8 form other than ASCII letters,
  // digits, "-", "_" and a "." that does not start the name become "%XX"; a long name is cut and a hash of
  // the whole name appended, so the name stays one bounded path component.
  static std::string fileNameOf(const std::wstring& lockName);

private:
  Common::Descriptor fd_;
  std::filesystem::path path_;
};

}  // namespace KYRCommon
