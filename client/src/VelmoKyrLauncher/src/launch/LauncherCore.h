#pragma once

// The launcher's remote-invocation core: one per process, made when first needed and shut down by its
// user (the sign-in at its end, the launch before it starts the modelling system). Used by the worker
// thread only.

#include "DORVI/ICore.h"
#include "common/RefCnt.h"

namespace KYRLauncher {

// The core, made from the standard configuration with a 60000 ms invocation time-out, no dead-socket
// check and 1 MiB socket buffers when there is none.
DORVI::ICore& launcherCore();
// Shuts the core down (without waiting for calls under way). With `forget` the slot is emptied, so the
// next launcherCore makes a new one.
void shutdownLauncherCore(bool forget);

}  // namespace KYRLauncher
