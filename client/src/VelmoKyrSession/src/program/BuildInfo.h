#pragma once

#include <string>

// Values fixed when the session host is built. The texts live as long as the program.
int buildMajorVersion();
int buildMinorVersion();
int buildPatchVersion();
int buildNumber();
// "YYYY-MM-DD hh:mm:ss (UTC)".
const char* buildTime();
// The sources' revision: 40 lower-case hexadecimal digits (all zeros when built outside a git checkout).
const char* sourceHash();
// The four numbers joined by ".", major first.
std::string buildVersion();
