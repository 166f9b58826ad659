#pragma once

// An application's own logging configuration ("LoggerConfig.xml", in the log4j XML form) may change how
// much the session host logs, and nothing else: the levels of its <logger>/<category> elements and of
// <root> are applied; appenders, layouts, filters and every other element are ignored with a warning, so a
// published application can neither write files where the worker account may write nor send the host's log
// lines elsewhere.
//
// Failure: a file that does not parse as XML changes nothing and is reported with a warning; nothing is
// raised.

#include <filesystem>

namespace kyrsession {

// Returns the number of levels applied.
int applyLoggerLevels(const std::filesystem::path& file);

}  // namespace kyrsession
