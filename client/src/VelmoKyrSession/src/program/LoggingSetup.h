#pragma once

#include <ctime>
#include <string>

#include "program/StartupOptions.h"

// The data folder whose "/Config/VelmoKyrSessionLog.xml" configures logging.
inline constexpr const char* kDataFolderVariable = "VELMOKYR_DATADIR";

// Configures logging for the session: with the data-folder variable set, puts the session's context
// (sessionId, projectName, projectVersion, startupMode, timeStamp) into the mapped diagnostic context and
// configures log4cxx from the XML file under the data folder, re-read whenever it changes (checked every
// `watchDelayMs`, 0 for the library's default). In verify mode, with or without the variable, warnings and
// worse are also written to standard output as the bare message and a line end.
// Throws std::runtime_error "Failed to convert time" when the local time cannot be had.
// Thread: at start-up, before other threads log.
void setupLogging(const StartupOptions& options, long watchDelayMs = 0);

// UTF-8 for the diagnostic context, with every character a file name cannot hold on the platforms the
// logs are collected from ("\\", "/", ":", "?", "\"", "<", ">", "|") replaced by "_".
std::string mdcValue(const std::wstring& text);

// The start time as "YYYYMMDD_hhmmss", each field zero-padded so that two start times never give the
// same text.
std::string formatTimeStamp(const std::tm& local);

// The name of the console appender of verify mode on the root logger.
inline constexpr const char* kVerifyConsoleAppender = "verifyConsole";
