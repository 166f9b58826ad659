#include "DORVI/ICore.h"

#include "Core.h"
#include "DORVI/Config.h"
#include "DORVI/Exception.h"
#include "DORVI/Version.h"

namespace DORVI {

ICore* ICore::createInstance(IResourceResolver* resolver, IConfig* config) {
  if (!config) throw InvalidUseException("ICore::createInstance: argument 'config' should not be null", true);
  // A value that cannot work fails here with its option's name, before any thread starts.
  if (auto* checked = dynamic_cast<Config*>(config)) checked->validate();
  Common::SmartPtr<Core> core(new Core());
  core->startup(resolver, config);
  // The parts hold the core now; dropping this reference leaves it to them and to the caller.
  Core* made = core.get();
  core.reset();
  return made;
}

IConfig* ICore::standardConfig() { return new Config(); }

IVersion* ICore::version() { return new Version(); }

}  // namespace DORVI
