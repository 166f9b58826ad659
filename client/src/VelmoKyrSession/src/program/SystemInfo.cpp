/*
 * Gathers facts about the processor, memory, system and disks as text lines and logs them.
 * systemInfoLines puts the three fixed lines first and then appends one line for each reported
 * file system, and logSysInfo writes them in that order. The memory figures come from text under
 * /proc, which the parse functions pick apart through the shared kilobyteField; keeping reading
 * and parsing apart lets the parsers run on fixed texts. The processor's identity is read once
 * during static initialisation and reused.
 */
#include "program/SystemInfo.h"

#include <cpuid.h>
#include <mntent.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "program/Loggers.h"

namespace {

struct CpuIdentity {
  std::string vendor;
  std::string brand;
};

CpuIdentity readCpuIdentity() {
  CpuIdentity id;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(0, &a, &b, &c, &d)) {
    // The vendor text is 12 bytes held in EBX, EDX, ECX, in that order, hence b, d, c below. The
    // 13th byte stays zero and ends the string.
    char vendor[13] = {};
    std::memcpy(vendor, &b, 4);
    std::memcpy(vendor + 4, &d, 4);
    std::memcpy(vendor + 8, &c, 4);
    id.vendor = vendor;
  }
  // The brand text needs the extended leaves 0x80000002 to 0x80000004. A processor without them
  // leaves the brand empty.
  if (__get_cpuid_max(0x80000000, nullptr) >= 0x80000004) {
    char brand[49] = {};
    // Each leaf yields 16 bytes, so leaf 1 fills bytes 16 to 31, and three leaves fill 48 of the
    // 49 bytes; the last one remains the terminator.
    for (unsigned leaf = 0; leaf < 3; ++leaf) {
      __get_cpuid(0x80000002 + leaf, &a, &b, &c, &d);
      std::memcpy(brand + leaf * 16, &a, 4);
      std::memcpy(brand + leaf * 16 + 4, &b, 4);
      std::memcpy(brand + leaf * 16 + 8, &c, 4);
      std::memcpy(brand + leaf * 16 + 12, &d, 4);
    }
    id.brand = brand;
  }
  return id;
}

// Read with the program's static objects, as the processor does not change while it runs.
const CpuIdentity cpuIdentity = readCpuIdentity();

// Streams until the end instead of asking for the size first, since files under /proc report a
// size of 0. A file that cannot be opened gives an empty text.
std::string readTextFile(const char* path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The value of "<key>:   <n> kB" in bytes, or false.
bool kilobyteField(const std::string& text, const char* key, uint64_t& bytes) {
  // The line break before the key and the colon after it force a match of the whole key at the
  // start of a line. The text gets a leading line break too, so that its first line can match.
  const std::string prefix = std::string("\n") + key + ":";
  const std::string padded = "\n" + text;
  const size_t at = padded.find(prefix);
  if (at == std::string::npos) return false;
  unsigned long long kb = 0;
  // Skips the blanks or tabs after the colon. On failure `bytes` keeps the caller's value.
  if (std::sscanf(padded.c_str() + at + prefix.size(), "%llu", &kb) != 1) return false;
  bytes = static_cast<uint64_t>(kb) * 1024;
  return true;
}

std::string memoryLine() {
  uint64_t physicalAvailable = 0, physicalTotal = 0;
  // The result can be ignored because both values start at 0 and a missing field leaves its value
  // alone.
  parseMeminfo(readTextFile("/proc/meminfo"), physicalAvailable, physicalTotal);
  // The address space a process may use: its limit, else the 128 TiB of user space on x86-64.
  uint64_t virtualTotal = uint64_t(1) << 47;
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) virtualTotal = limit.rlim_cur;
  const uint64_t used = parseVmSize(readTextFile("/proc/self/status"));
  // Guards the unsigned subtraction, which would wrap to a huge number if usage exceeded the
  // limit.
  const uint64_t virtualAvailable = used < virtualTotal ? virtualTotal - used : 0;
  std::ostringstream line;
  line << "memory: physical " << wholeMegabytes(physicalAvailable) << " MB / " << wholeMegabytes(physicalTotal)
       << " MB, virtual " << wholeMegabytes(virtualAvailable) << " MB / " << wholeMegabytes(virtualTotal) << " MB";
  return line.str();
}

std::string osLine() {
  utsname name{};
  if (uname(&name) != 0) return "OS: Linux";
  return std::string("OS: ") + name.sysname + " " + name.release;
}

void addDiskspaceLines(std::vector<std::string>& lines) {
  std::unique_ptr<FILE, int (*)(FILE*)> mounts(setmntent("/proc/self/mounts", "re"), endmntent);
  if (!mounts) return;
  size_t written = 0;
  mntent entry{};
  char buffer[4096];
  // The strings in `entry` point into `buffer` and hold only until the next call. Skipped mounts
  // do not count towards the maximum.
  while (written < kMaxDiskspaceLines && getmntent_r(mounts.get(), &entry, buffer, sizeof buffer) != nullptr) {
    struct statvfs space {};
    // Pseudo file systems (proc, sysfs, cgroup, ...) have no blocks.
    if (statvfs(entry.mnt_dir, &space) != 0 || space.f_blocks == 0) continue;
    // statvfs counts blocks in units of f_frsize, so the three counts are scaled by it. The line
    // shows space open to unprivileged users, then all free space, then the total.
    const uint64_t unit = space.f_frsize;
    std::ostringstream line;
    line << "Diskspace '" << entry.mnt_dir << "': " << wholeMegabytes(space.f_bavail * unit) << " MB / "
         << wholeMegabytes(space.f_bfree * unit) << " MB / " << wholeMegabytes(space.f_blocks * unit) << " MB";
    lines.push_back(line.str());
    ++written;
  }
}

}  // namespace

bool parseMeminfo(const std::string& text, uint64_t& available, uint64_t& total) {
  // MemAvailable is looked up first; if it is missing, `total` is not touched.
  return kilobyteField(text, "MemAvailable", available) && kilobyteField(text, "MemTotal", total);
}

uint64_t parseVmSize(const std::string& text) {
  uint64_t bytes = 0;
  return kilobyteField(text, "VmSize", bytes) ? bytes : 0;
}

std::vector<std::string> systemInfoLines() {
  std::vector<std::string> lines;
  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure, which is shown as 0.
  lines.push_back("CPU: " + std::to_string(processors > 0 ? processors : 0) + " x " + cpuIdentity.vendor + ", " +
                  cpuIdentity.brand);
  lines.push_back(memoryLine());
  lines.push_back(osLine());
  addDiskspaceLines(lines);
  return lines;
}

void logSysInfo() {
  for (const std::string& line : systemInfoLines()) LOG4CXX_INFO(sessionLogger(), line);
}
