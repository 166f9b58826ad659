#pragma once

// The launcher's remote-invocation core: one per process, made when first needed and shut down by its
// user (the sign-in at its end, the launch before it starts the modelling system). Used by the worker
// thread only.

#include "DORVI/Exception.h"
#include "DORVI/ICore.h"
#include "DORVI/IObjectRegister.h"
#include "common/RefCnt.h"
#include "velmokyr/CallFrame.h"

namespace KYRLauncher {

// The core, made from the standard configuration with a 60000 ms invocation time-out, no dead-socket
// check and 1 MiB socket buffers when there is none.
DORVI::ICore& launcherCore();
// Shuts the core down (without waiting for calls under way). With `forget` the slot is emptied, so the
// next launcherCore makes a new one.
void shutdownLauncherCore(bool forget);
// Whether the slot holds a core (one that a user has not yet shut down and forgotten).
bool hasLauncherCore();

// The stub of the service `Stub` names in `objects` after its version check; null when the register knows
// no such name. A version that differs is raised, like a version that cannot be read, as
// VersionMismatchException "Unable to determine version for object '<name>', due to exception '<why>'", so
// that every refused binding of the launcher reads the same way.
template <class Stub>
Common::SmartPtr<typename Stub::Interface> narrowService(DORVI::IObjectRegister& objects) {
  Common::SmartPtr<DORVI::IRemoteObject> remote(objects.lookupRemoteObject(Stub::registryName));
  if (!remote) return {};
  Common::SmartPtr<typename Stub::Interface> stub(Stub::create(remote.get()));
  velmokyr::checkVersion(Stub::registryName, Stub::versionTag, [&] {
    const std::wstring version = stub->getVersion();
    if (version != Stub::versionTag) {
      const std::string name = Stub::registryName;
      throw DORVI::VersionMismatchException((L"Remote version ('" + version + L"') for object '" +
                                             std::wstring(name.begin(), name.end()) +
                                             L"' does not match the expected version '" + Stub::versionTag + L"'")
                                                .c_str(),
                                            false);
    }
    return version;
  });
  return stub;
}

}  // namespace KYRLauncher
