#pragma once

// The attributes of a child that posix_spawn starts: an empty signal mask and default handling of the
// signals a parent commonly blocks or ignores, whatever the calling thread has, so the child reacts to
// them as a program started on its own would. Thread: one object per start.

#include <spawn.h>

namespace Platform {

class SpawnAttributes {
public:
  SpawnAttributes();
  ~SpawnAttributes();
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  // For posix_spawn's attribute argument.
  const posix_spawnattr_t* get() const { return &attributes_; }

private:
  posix_spawnattr_t attributes_;
};

}  // namespace Platform
