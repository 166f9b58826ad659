#include "DORVI/ICore.h"

#include "DORVI/Config.h"
#include "DORVI/Version.h"

namespace DORVI {

IConfig* ICore::standardConfig() { return new Config(); }

IVersion* ICore::version() { return new Version(); }

}  // namespace DORVI
