#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Start-up lines about the machine the session runs on, for the log: processors, memory, the system and
// the free space of every mounted file system. A query that fails leaves its values 0 or drops its line;
// nothing here throws but for lack of memory.

// Mounted file systems reported at most; a container may have hundreds of mounts.
constexpr size_t kMaxDiskspaceLines = 64;

// Bytes as whole megabytes (shifted right by 20).
inline uint64_t wholeMegabytes(uint64_t bytes) { return bytes >> 20; }

// "MemAvailable" and "MemTotal" of a /proc/meminfo text, in bytes; false when either is missing.
bool parseMeminfo(const std::string& text, uint64_t& available, uint64_t& total);
// "VmSize" of a /proc/<pid>/status text, in bytes; 0 when missing.
uint64_t parseVmSize(const std::string& text);

// The lines in the order they are logged.
std::vector<std::string> systemInfoLines();

// Writes systemInfoLines at INFO on the session logger.
void logSysInfo();
