#include "reference/LibraryReference.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cwctype>
#include <memory>
#include <vector>

#include "KYRCommon/TextConversion.h"
#include "common/Descriptor.h"
#include "package/PackageText.h"
#include "storage/StorageUtils.h"
#include "substitution/Substitution.h"

namespace kyrtools {
namespace reference {

const wchar_t kLibraryProjectId[] = L"542E2CC1-3709-407D-A3B4-8BDD7229C67D";

namespace {

// A quoted path that ends with the library's folder name: one quoted text only, never several on a line.
const char kLibraryPathPattern[] = "\"[^\"\\n]*VelmoKYRLibrary(-2\\.0)?\\\\?\"";

bool startsWithCaseless(const std::wstring& text, const std::wstring& prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::towlower(text[i]) != std::towlower(prefix[i])) return false;
  }
  return true;
}

// The pieces of a path with either separator, "." dropped, ".." taking back the last piece, and project
// file names dropped as the project's own place.
std::vector<std::wstring> resolvedPieces(const std::wstring& path) {
  std::vector<std::wstring> kept;
  std::wstring piece;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != L'\\' && path[i] != L'/') {
      piece.push_back(path[i]);
      continue;
    }
    const bool project = piece.size() > 3 && startsWithCaseless(piece.substr(piece.size() - 4), L".prj");
    if (piece == L"..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!piece.empty() && piece != L"." && !project) {
      kept.push_back(piece);
    }
    piece.clear();
  }
  return kept;
}

std::wstring joined(const std::vector<std::wstring>& pieces, size_t count) {
  std::wstring out;
  for (size_t i = 0; i < count; ++i) out += L"/" + pieces[i];
  return out;
}

// Replaces the file whole: the new content goes to a file beside it that takes its place once complete.
bool replaceFile(const std::string& path, const std::string& bytes) {
  const std::string scratch = path + ".kyrnew";
  Common::Descriptor out(::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (out.get() < 0) return false;
  const bool written = package::writeAllBytes(out.get(), bytes.data(), bytes.size()) && ::fsync(out.get()) == 0 && ::close(out.release()) == 0;
  if (!written || ::rename(scratch.c_str(), path.c_str()) != 0) {
    ::unlink(scratch.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool findLibraryReference(const std::wstring& projectPath, const std::wstring& root, std::wstring& folder,
                          std::wstring& file) {
  std::string bytes;
  {
    std::unique_ptr<Storage::IBaseStorage> project = Storage::StgOpenStorageForReading(projectPath);
    if (!project || !package::readStreamBytes(*project, L"References", bytes)) return false;
  }
  package::LineReader reader(bytes);
  std::wstring line;
  bool inLibrary = false;
  std::wstring reference;
  while (reader.readLine(line)) {
    if (!inLibrary) {
      inLibrary = startsWithCaseless(line, std::wstring(L"Project:") + kLibraryProjectId);
      continue;
    }
    if (!line.empty() && line.back() == L'\n') line.pop_back();
    if (line.empty()) return false;
    if (startsWithCaseless(line, L"File:")) {
      reference = line.substr(5);
      break;
    }
  }
  if (reference.empty()) return false;
  const std::vector<std::wstring> pieces = resolvedPieces(projectPath + L"/" + reference);
  if (pieces.empty()) return false;
  folder = joined(pieces, pieces.size() - 1);
  file = pieces.back();
  // The library's files are copied into the referenced folder: it must lie inside the application's.
  const std::vector<std::wstring> rootPieces = resolvedPieces(root);
  if (pieces.size() <= rootPieces.size()) return false;
  for (size_t i = 0; i < rootPieces.size(); ++i) {
    if (pieces[i] != rootPieces[i]) return false;
  }
  return !folder.empty() && !file.empty();
}

int substituteLibraryPath(const std::wstring& projectPath, const std::string& quotedFolder) {
  int status = 0;
  kyrtools::SubstitutionJob* job = compileSubstitution(kLibraryPathPattern, quotedFolder.c_str(), "mgiT", &status);
  if (job == nullptr) return status < 0 ? status : -1;
  struct JobFree {
    kyrtools::SubstitutionJob* job;
    ~JobFree() { freeSubstitution(job); }
  } jobFree{job};

  const std::string path = package::utf8OrEmpty(projectPath);
  std::string raw;
  if (path.empty() || !package::readFileBytes(path, raw)) return -1;
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text += raw[i];
  }
  char* result = nullptr;
  size_t resultLength = 0;
  const int replaced = runSubstitution(job, text.data(), text.size(), &result, &resultLength);
  if (replaced < 0) return replaced;
  // With no match the result is a copy of the project, freed unused.
  std::unique_ptr<char, decltype(&std::free)> owned(result, &std::free);
  if (replaced == 0) return 0;
  std::string out;
  out.reserve(resultLength + resultLength / 16);
  for (size_t i = 0; i < resultLength; ++i) {
    if (result[i] == '\n') out += '\r';
    out += result[i];
  }
  return replaceFile(path, out) ? replaced : -1;
}

}  // namespace reference
}  // namespace kyrtools
