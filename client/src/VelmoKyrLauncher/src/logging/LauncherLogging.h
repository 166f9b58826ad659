#pragma once

#include <cstddef>
#include <string>

namespace KYRLauncher {

// Rolling log file settings.
constexpr size_t kLogFileMaxBytes = 1048576;
constexpr int kLogFileBackups = 3;

// The program file's full path (UTF-8), empty when it cannot be read.
std::string programFilePath();

// The default log file for a program path: the program file's name with its extension (if any) replaced by
// ".log.txt", in the program's folder ("/opt/app.v2/VelmoKyrLauncher" gives
// "/opt/app.v2/VelmoKyrLauncher.log.txt"; a dot in a folder name is no extension). An empty program path
// gives "./.log.txt".
std::string defaultLogFilePath(const std::string& programPath);

// Replaces every appender of the root logger by one rolling file at `path` (appended to, rolled over at
// kLogFileMaxBytes, kLogFileBackups older files kept), with the root level INFO and the layout
// "%d{yyyy-MM-dd HH:mm:ss,SSS} %t [%p] {%c} %m%n". Called once at start-up before anything logs.
void configureRollingLogFile(const std::string& path);

// Logging from a log4cxx XML configuration file, watched for changes for the life of the process.
void configureLoggingFromFile(const std::string& path);

}  // namespace KYRLauncher
