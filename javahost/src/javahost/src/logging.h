#pragma once

#include <string>

namespace javahost {

// A non-empty path: the XML configuration at that path configures log4cxx. An empty path: nothing is
// logged anywhere (the root logger is off, with an appender that drops everything).
void configureLogging(const std::string& configPath);

// Writes out what the appenders hold; called before the process leaves.
void flushLogging();

}  // namespace javahost
