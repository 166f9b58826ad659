#pragma once

#include <string>
#include <vector>

#include "program/VelmoVersionInfo.h"

// A modelling-system release's version text read into four numbers, starting from 4.0.0.0: "." and "-"
// separate, the numbers are read in order, a number where other characters stand becomes 0 and ends the
// reading, and a number the text no longer reaches keeps its starting value. "4.53.0.12-beta" gives
// 4.53.0.12, "24.4" gives 24.4.0.0, "" gives 4.0.0.0.
VelmoVersionInfo parseVelmoVersion(const std::wstring& text);

// The pieces of `text` between the occurrences of `delimiter`, empty pieces included.
std::vector<std::string> splitString(const std::string& text, const std::string& delimiter);

// The version the cloud names for the release instead of `version`: only when RUNNING_IN_CLOUD is exactly
// "true" and VELMO_VERSION holds four numbers (after one "internal_" is taken out). A malformed number is
// logged at ERROR and leaves `version`.
VelmoVersionInfo cloudVersionOverride(const VelmoVersionInfo& version);
