#include "guard/OncePerMarker.h"

#include <system_error>

#include "KYRCommon/TextConversion.h"
#include "text/TextFile.h"

namespace KYRCommon {
namespace {

bool markerExists(const std::filesystem::path& marker) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(marker, error);
  if (error && status.type() != std::filesystem::file_type::not_found) {
    throw std::filesystem::filesystem_error("exists", marker, error);
  }
  return std::filesystem::exists(status);
}

}  // namespace

void runOncePerMarker(const std::filesystem::path& marker, const std::wstring& lockName,
                      const std::function<void()>& job, const WorkerLockSettings& locks) {
  if (markerExists(marker)) return;
  WorkerLock lock(locks, lockName);
  if (markerExists(marker)) return;
  job();
  writeMarkerFile(marker, lockName);
}

void writeMarkerFile(const std::filesystem::path& path, const std::wstring& text) {
  try {
    ucsIO::TextOutputFile file;
    if (file.open(utf8StringToWide(path.string()), 0, L"char")) {
      file.writeString(text.c_str(), false, text.size());
      file.close();
    }
  } catch (const std::exception&) {
    // A marker that cannot be written only costs the next process a repeat of the work.
  }
}

}  // namespace KYRCommon
