#pragma once

#include <cstdint>
#include <string>
#include <tuple>

// A modelling-system version, compared field by field from major to revision.
struct VelmoVersionInfo {
  int32_t major = 0;
  int32_t minor = 0;
  int32_t patch = 0;
  int32_t revision = 0;

  bool isZero() const { return major == 0 && minor == 0 && patch == 0 && revision == 0; }
  // The four numbers in decimal joined by ".".
  std::string text() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) + "." +
           std::to_string(revision);
  }
  friend bool operator<(const VelmoVersionInfo& a, const VelmoVersionInfo& b) {
    return std::tie(a.major, a.minor, a.patch, a.revision) < std::tie(b.major, b.minor, b.patch, b.revision);
  }
  friend bool operator==(const VelmoVersionInfo& a, const VelmoVersionInfo& b) {
    return std::tie(a.major, a.minor, a.patch, a.revision) == std::tie(b.major, b.minor, b.patch, b.revision);
  }
};
