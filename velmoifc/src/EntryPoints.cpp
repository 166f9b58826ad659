/*
 * Appends the build's suffix to names marked as suffixed; a zero suffix leaves them bare.
 */
#include "velmoifc/EntryPoints.h"

namespace velmoifc_2_21 {

std::string entryPointName(EntryPoint ep, char suffix) {
  const EntryPointInfo& info = entryPointInfo(ep);
  std::string name = info.name;
  if (info.suffixed && suffix != '\0') name += suffix;
  return name;
}

}  // namespace velmoifc_2_21
