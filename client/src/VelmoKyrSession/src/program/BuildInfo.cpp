#include "program/BuildInfo.h"

#include "BuildStamp.h"

int buildMajorVersion() { return 26; }
int buildMinorVersion() { return 1; }
int buildPatchVersion() { return 1; }
int buildNumber() { return 0; }
const char* buildTime() { return KYR_BUILD_TIME; }
const char* sourceHash() { return KYR_SOURCE_HASH; }

std::string buildVersion() {
  return std::to_string(buildMajorVersion()) + "." + std::to_string(buildMinorVersion()) + "." +
         std::to_string(buildPatchVersion()) + "." + std::to_string(buildNumber());
}
