/*
 * Keeps one remote-invocation core in a function-local slot: launcherCore fills it on first use,
 * and shutdownLauncherCore stops the core and empties the slot on request.
 */
#include "launch/LauncherCore.h"

#include "DORVI/IConfig.h"

namespace KYRLauncher {

namespace {

Common::SmartPtr<DORVI::ICore>& slot() {
  // Never destroyed: the core's threads may still run when the process ends.
  static auto* core = new Common::SmartPtr<DORVI::ICore>();
  return *core;
}

}  // namespace

DORVI::ICore& launcherCore() {
  if (!slot()) {
    Common::SmartPtr<DORVI::IConfig> config(DORVI::ICore::standardConfig());
    config->setInvocationTimeout(60000);
    config->setReactorDeadSocketCheckInterval(0);
    config->setSocketBufferSize(1048576);
    slot() = Common::SmartPtr<DORVI::ICore>(DORVI::ICore::createInstance(nullptr, config.get()));
  }
  return *slot();
}

bool hasLauncherCore() { return static_cast<bool>(slot()); }

void shutdownLauncherCore(bool forget) {
  if (!slot()) return;
  slot()->shutdown(false);
  // Without `forget` the stopped core stays in the slot, and launcherCore hands out that same core
  // again.
  if (forget) slot() = Common::SmartPtr<DORVI::ICore>();
}

}  // namespace KYRLauncher
