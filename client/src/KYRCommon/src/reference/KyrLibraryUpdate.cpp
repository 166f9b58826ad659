/*
 * Prepares an unpacked application for the platform's client library. updateKyrLibrary extracts
 * the package, locates the project through the package header, and compares the recorded version
 * with the platform's. If the package was unpacked anew or the versions differ, it either rewrites
 * the library path in a text project or copies the library files beside the reference of a storage
 * project, then records the new version. Every failure is raised through throwStartupError, so
 * callers see one exception type with differing codes.
 */
#include "reference/KyrLibraryUpdate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cwchar>
#include <memory>

#include <log4cxx/logger.h>

#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/MsgLib.h"
#include "KYRCommon/TextConversion.h"
#include "common/Descriptor.h"
#include "package/PackageText.h"
#include "package/ReadZipHeader.h"
#include "reference/LibraryReference.h"
#include "storage/StorageUtils.h"

namespace kyrtools {
namespace reference {

namespace {

log4cxx::LoggerPtr kyrLibraryUpdateLogger() {
  // Looked up on first use; the initialisation of a local static is thread-safe.
  static log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("KYR.StarterLib.Update");
  return instance;
}

std::string log(const std::wstring& text) { return KYRCommon::wideStringToUtf8ForLog(text); }

[[noreturn]] void fail(int code, const std::wstring& detail) { throwStartupError(code, detail); }

[[noreturn]] void libraryNotFound() {
  fail(KYRMSG_KYRR_PROGRESS_LIBNFND, MsgLib::message(KYRMSG_KYRR_PROGRESS_LIBNFND));
}

[[noreturn]] void cannotUpdate(const std::wstring& name) {
  fail(KYRMSG_KYRR_PROGRESS_ERRUPDT, MsgLib::message(KYRMSG_KYRR_PROGRESS_ERRUPDT, name.c_str()));
}

bool pathExists(const std::string& path) {
  struct stat status {};
  // lstat does not follow links, so a dangling link counts as present and is then read, not
  // treated as a missing version file.
  return ::lstat(path.c_str(), &status) == 0;
}

// The recorded version: 0.0.0.0 when the folder has no version file yet.
void readRecordedVersion(const std::wstring& path, int numbers[4]) {
  const std::string file = package::utf8OrEmpty(path);
  // Leaves `numbers` as the caller set them, which is how a missing file comes to mean 0.0.0.0.
  if (!pathExists(file)) return;
  std::string bytes;
  if (!package::readFileBytes(file, bytes)) libraryNotFound();
  package::LineReader reader(bytes);
  std::wstring line;
  // A file without a single line is an error, unlike a missing file.
  if (!reader.readLine(line)) libraryNotFound();
  std::swscanf(line.c_str(), L"%d.%d.%d.%d", &numbers[0], &numbers[1], &numbers[2], &numbers[3]);
}

// Any old file is unlinked first, so a new one is created instead of writing through an existing
// link; O_NOFOLLOW refuses a link that appears in between.
void writeVersionFile(const std::wstring& path, const std::wstring& version) {
  const std::string file = package::utf8OrEmpty(path);
  ::unlink(file.c_str());
  const std::string text = package::utf8OrEmpty(version);
  Common::Descriptor out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  // A short write fails as well. The descriptor is released into close(), so it is not closed
  // twice and an error reported only on closing is still seen.
  if (out.get() < 0 || ::write(out.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      ::close(out.release()) != 0) {
    cannotUpdate(L"KYRVersion");
  }
}

std::wstring forwardSlashes(std::wstring text) {
  for (wchar_t& c : text) {
    if (c == L'\\') c = L'/';
  }
  return text;
}

}  // namespace

std::wstring versionText(const velmokyr::publishing::KYRVersion& version) {
  return std::to_wstring(version.majorVersion) + L"." + std::to_wstring(version.minorVersion) + L"." +
         std::to_wstring(version.patch) + L"." + std::to_wstring(version.revision);
}

void throwStartupError(int code, const std::wstring& detail) {
  const std::wstring text = MsgLib::message(KYRMSG_KYRP_STARTERERR);
  throw ServiceException(code, text.c_str(), detail.c_str());
}

std::wstring versionKeyOf(const std::wstring& velmoVersion) {
  const size_t first = velmoVersion.find(L'.');
  if (first == std::wstring::npos) return velmoVersion;
  return velmoVersion.substr(0, velmoVersion.find(L'.', first + 1));
}

void updateKyrLibrary(const std::wstring& packFile, const std::wstring& unpackFolder, const std::wstring& sourceFolder,
                      const std::wstring& versionKey, const velmokyr::publishing::KYRVersion& platformVersion,
                      ProgressFn& progress) {
  LOG4CXX_TRACE(kyrLibraryUpdateLogger(), "updateKyrLibrary: " << log(packFile) << " -> " << log(unpackFolder)
                                               << " sourcefolder: " << log(sourceFolder));
  ::mkdir(package::utf8OrEmpty(unpackFolder).c_str(), 0777);
  std::unique_ptr<Storage::IBaseStorage> package = Storage::StgOpenStorageForReading(packFile);
  if (!package) fail(KYRMSG_KYRR_PROGRESS_ERROPEN, MsgLib::message(KYRMSG_KYRR_PROGRESS_ERROPEN, packFile.c_str()));

  package::ReadZipHeader reader(*package);
  bool current = false;
  // `current` tells whether the folder already held this package; it decides below whether equal
  // versions are enough to stop.
  if (!reader.Extract(unpackFolder, &current)) {
    LOG4CXX_TRACE(kyrLibraryUpdateLogger(), "updateKyrLibrary, error during extract: " << log(reader.errorText()));
    fail(KYRMSG_KYRP_STARTERERR, reader.errorText());
  }
  progress(MsgLib::message(KYRMSG_KYRR_PROGRESS_CHK).c_str());

  std::wstring mainFolder;
  std::wstring projectFile;
  // The results are not checked: a missing header value leaves its string empty, and the joined
  // path is checked below.
  reader.GetMainFolder(mainFolder);
  reader.GetProjectFile(projectFile);
  // The project is rewritten in place: the header may not point it anywhere outside the folder.
  const std::wstring projectRelative = mainFolder + (mainFolder.empty() ? L"" : L"/") + projectFile;
  if (package::packagePathComponents(projectRelative).empty()) {
    fail(KYRMSG_KYRP_STARTERERR,
         L"Inconsistency in .velmopack project file.\nPath outside the project: " + projectRelative);
  }
  const std::wstring projectPath = unpackFolder + L"/" + forwardSlashes(projectRelative);
  // Decides how the reference is updated: the text of such a project is edited, while any other
  // project is read as a storage that names the library's folder.
  const bool textProject = projectFile.find(L".velmo") != std::wstring::npos;

  std::wstring referencedFolder;
  std::wstring referencedFile;
  // Done before the versions are compared, so a project without a usable reference fails even when
  // nothing would need updating.
  if (!textProject && !findLibraryReference(projectPath, unpackFolder, referencedFolder, referencedFile)) {
    libraryNotFound();
  }

  int recorded[4] = {0, 0, 0, 0};
  readRecordedVersion(unpackFolder + L"/KYRVersion", recorded);
  const std::wstring recordedText = std::to_wstring(recorded[0]) + L"." + std::to_wstring(recorded[1]) + L"." +
                                    std::to_wstring(recorded[2]) + L"." + std::to_wstring(recorded[3]);
  const std::wstring platformText = versionText(platformVersion);
  LOG4CXX_TRACE(kyrLibraryUpdateLogger(), "updateKyrLibrary compare versions, packVersion:" << log(recordedText)
                                                                            << ", current version:" << log(platformText));
  // Equal versions are not enough after a fresh extraction, because that has put the packed
  // project, with its original library reference, back in the folder.
  if (current && recorded[0] == platformVersion.majorVersion && recorded[1] == platformVersion.minorVersion &&
      recorded[2] == platformVersion.patch && recorded[3] == platformVersion.revision) {
    return;
  }

  LOG4CXX_TRACE(kyrLibraryUpdateLogger(), "updateKyrLibrary: KYR version not equal -> must update.");
  progress(MsgLib::message(KYRMSG_KYRR_PROGRESS_UPDT, recordedText.c_str(), platformText.c_str()).c_str());
  ::unlink(package::utf8OrEmpty(unpackFolder + L"/KYRVersion-" + recordedText).c_str());

  if (!textProject) {
    // The third name depends on the release: key "4.53" gives "VelmoKYR-4.53.vel". It is cut to 63
    // characters.
    const std::wstring names[] = {L"VelmoKYRLibrary.libprj", L"VelmoKYRLibrary.vel",
                                  (L"VelmoKYR-" + versionKey + L".vel").substr(0, 63)};
    for (const std::wstring& name : names) {
      const std::wstring source = sourceFolder + L"/" + name;
      const std::wstring target = referencedFolder + L"/" + name;
      LOG4CXX_TRACE(kyrLibraryUpdateLogger(), "updateKyrLibrary: copying " << log(source) << " -> " << log(target));
      // The first file that fails ends the update; files copied before it stay in place.
      if (!package::copyFileBytes(source, target)) cannotUpdate(name);
    }
  } else {
    // The quotes are part of the replacement, and backslashes become slashes: C:\Lib\Client is
    // written as "C:/Lib/Client".
    const std::string quoted = package::utf8OrEmpty(L"\"" + forwardSlashes(sourceFolder) + L"\"");
    // The text holds at least its two quotes, so an empty result means that it could not be
    // converted. Zero from the substitution is accepted: a project without a library path is no
    // failure.
    if (quoted.empty() || substituteLibraryPath(projectPath, quoted) < 0) libraryNotFound();
  }

  // The next run reads its recorded version from this file; the second file carries the version in
  // its name as well, and a later update removes it by that name.
  writeVersionFile(unpackFolder + L"/KYRVersion", platformText);
  writeVersionFile(unpackFolder + L"/KYRVersion-" + platformText, platformText);
}

}  // namespace reference
}  // namespace kyrtools
