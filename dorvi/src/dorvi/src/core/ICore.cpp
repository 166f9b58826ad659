#include "DORVI/ICore.h"

#include "Core.h"
#include "DORVI/CoreLimits.h"
#include "DORVI/Config.h"
#include "DORVI/Exception.h"
#include "DORVI/Version.h"

#include <string>

namespace DORVI {

ICore* ICore::createInstance(IResourceResolver* resolver, IConfig* config) {
  return createInstance(resolver, config, CoreLimits());
}

ICore* ICore::createInstance(IResourceResolver* resolver, IConfig* config, const CoreLimits& limits) {
  if (!config) throw InvalidUseException("ICore::createInstance: argument 'config' should not be null", true);
  // A value that cannot work fails here with its option's name, before any thread starts.
  if (auto* checked = dynamic_cast<Config*>(config)) checked->validate();
  const struct {
    const char* name;
    size_t value;
  } bounds[] = {{"maxPacketSize", limits.maxPacketSize},
                {"maxReceivingBytes", limits.maxReceivingBytes},
                {"maxSendQueueBytes", limits.maxSendQueueBytes},
                {"maxDispatchBytes", limits.maxDispatchBytes}};
  for (const auto& bound : bounds) {
    if (bound.value == 0) {
      throw InvalidUseException(
          (std::string("ICore::createInstance: limit '") + bound.name + "' should be at least 1").c_str(), true);
    }
  }
  Common::SmartPtr<Core> core(new Core(limits));
  core->startup(resolver, config);
  // The parts hold the core now; dropping this reference leaves it to them and to the caller.
  Core* made = core.get();
  core.reset();
  return made;
}

IConfig* ICore::standardConfig() { return new Config(); }

IVersion* ICore::version() { return new Version(); }

}  // namespace DORVI
