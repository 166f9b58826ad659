/*
 * Turns version texts into four-number versions with two readers of different strictness.
 * parseVelmoVersion takes whatever text it gets, while cloudVersionOverride cuts its text with
 * splitString and falls back to the version it was given unless four pieces convert.
 */
#include "session/VersionText.h"

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include <log4cxx/logger.h>

#include "program/Loggers.h"

VelmoVersionInfo parseVelmoVersion(const std::wstring& text) {
  VelmoVersionInfo version;
  version.major = 4;
  std::wstring blanks = text;
  // Blanks are skipped by the stream, so "4.90-1.3" reads as 4, 90, 1, 3. Replacing "-" also keeps
  // it from being read as a minus sign.
  for (wchar_t& c : blanks)
    if (c == L'.' || c == L'-') c = L' ';
  std::wistringstream in(blanks);
  // The stream stops at the first number it cannot read (storing 0 there) or at the end of the text
  // (storing nothing), as the version's readers elsewhere do.
  in >> version.major >> version.minor >> version.patch >> version.revision;
  return version;
}

std::vector<std::string> splitString(const std::string& text, const std::string& delimiter) {
  std::vector<std::string> pieces;
  size_t start = 0;
  // An empty delimiter would be found at every position without moving start, and the loop would
  // not end.
  if (!delimiter.empty()) {
    for (size_t at; (at = text.find(delimiter, start)) != std::string::npos; start = at + delimiter.size())
      pieces.push_back(text.substr(start, at - start));
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

VelmoVersionInfo cloudVersionOverride(const VelmoVersionInfo& version) {
  const char* cloud = std::getenv("RUNNING_IN_CLOUD");
  const char* named = std::getenv("VELMO_VERSION");
  if (cloud == nullptr || std::string(cloud) != "true" || named == nullptr) return version;
  std::string text = named;
  static const std::string kInternal = "internal_";
  const size_t internal = text.find(kInternal);
  if (text.size() >= kInternal.size() && internal != std::string::npos) text.erase(internal, kInternal.size());
  const std::vector<std::string> pieces = splitString(text, ".");
  // "24.4.1" gives three pieces and falls back without a log line.
  if (pieces.size() != 4) return version;
  // std::invalid_argument is itself a std::exception, so its handler has to come first.
  try {
    return VelmoVersionInfo::fromTexts(pieces[0], pieces[1], pieces[2], pieces[3]);
  } catch (const std::invalid_argument&) {
    LOG4CXX_ERROR(sessionLogger(), "invalid argument while parsing VELMO_VERSION environment variable");
  } catch (const std::exception&) {
    LOG4CXX_ERROR(sessionLogger(), "error while parsing VELMO_VERSION environment variable");
  }
  return version;
}
