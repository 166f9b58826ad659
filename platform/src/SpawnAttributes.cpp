/*
 * Prepares posix_spawn attributes that start a child with no signal blocked and the listed signals
 * at their default action, whatever the parent blocks or ignores.
 */
#include "platform/SpawnAttributes.h"

#include <signal.h>

#include <initializer_list>

namespace Platform {

SpawnAttributes::SpawnAttributes() {
  posix_spawnattr_init(&attributes_);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes_, &signals);
  for (int s : {SIGPIPE, SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&signals, s);
  posix_spawnattr_setsigdefault(&attributes_, &signals);
  // Without these flags posix_spawn ignores both sets.
  posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

SpawnAttributes::~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }

}  // namespace Platform
