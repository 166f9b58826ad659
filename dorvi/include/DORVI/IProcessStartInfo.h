#pragma once

#include <cstddef>

#include "DORVI/Export.h"
#include "common/RefCnt.h"

namespace DORVI {

// A program to start, described by the library's user. Texts are owned by the object and read while the
// start runs.
class DORVI_API IProcessStartInfo : public virtual Common::IRefCnt {
public:
  // How an environment entry is applied; any other value counts as Set.
  enum EnvMode { Prepend = 0, Set = 1, Append = 2 };

  // The arguments, the program included: index 0 is the program's path (and names it in log lines).
  virtual size_t getArgumentCount() = 0;
  virtual const char* getArgument(size_t index) = 0;
  // true: the child's environment starts from this process's.
  virtual bool getInheritEnvironment() = 0;
  virtual size_t getEnvironmentCount() = 0;
  virtual const char* getEnvironmentName(size_t index) = 0;
  virtual const char* getEnvironmentValue(size_t index) = 0;
  virtual int getEnvironmentMode(size_t index) = 0;
};

}  // namespace DORVI
