#include "cases/DMResourceReference.h"

#include <log4cxx/logger.h>

#include "KYRCommon/TextConversion.h"

namespace SFS {
namespace {

log4cxx::LoggerPtr logger() {
  static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("KYR.Client.Library.Cases");
  return l;
}

bool isSeparator(wchar_t ch) { return ch == L'\\' || ch == L'/'; }

// Characters no folder or case file name may hold; control characters would reach the server's paths and
// log lines unseen.
bool isForbidden(wchar_t ch) {
  switch (ch) {
    case L'?': case L':': case L'*': case L'<': case L'>': case L'|': case L'"':
      return true;
    default:
      return ch < 0x20 || ch == 0x7f;
  }
}

wchar_t asciiUpper(wchar_t ch) { return (ch >= L'a' && ch <= L'z') ? static_cast<wchar_t>(ch - L'a' + L'A') : ch; }

}  // namespace

DMResourceReference::DMResourceReference(const std::wstring& path, const DMFileSystem* fileSystem)
    : fileSystem_(fileSystem) {
  LOG4CXX_DEBUG(logger(), "DMResourceReference ctor( path = '" << KYRCommon::wideStringToUtf8(path) << "')");
  if (path.empty()) return;
  std::wstring copy(path);
  // One trailing separator names the same folder.
  if (copy.size() > 1 && isSeparator(copy.back())) copy.pop_back();

  size_t rest = 0;
  if (!parsePrefix(copy, rest)) return;
  if (root_) {
    valid_ = true;
    return;
  }
  for (size_t i = rest; i < copy.size(); ++i)
    if (isForbidden(copy[i])) return;

  // Split at every separator and fold "." and ".." as we go: a ".." with nothing left to cancel, or an
  // empty name, would address something other than a folder below the root, so the path is refused.
  std::vector<std::wstring> kept;
  size_t start = rest;
  for (;;) {
    const size_t end = copy.find_first_of(L"\\/", start);
    const std::wstring name = copy.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    if (name.empty()) return;
    if (name == L"..") {
      if (kept.empty()) return;
      kept.pop_back();
    } else if (name != L".") {
      kept.push_back(name);
    }
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  components_ = std::move(kept);
  valid_ = true;
}

bool DMResourceReference::parsePrefix(const std::wstring& path, size_t& rest) {
  const std::wstring prefix(kPrefix);
  if (path.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (asciiUpper(path[i]) != prefix[i]) return false;
  if (path.size() == prefix.size()) {
    root_ = true;
    return true;
  }
  if (!isSeparator(path[prefix.size()])) return false;
  if (path.size() == prefix.size() + 1) {
    root_ = true;
    return true;
  }
  rest = prefix.size() + 1;
  return true;
}

void DMResourceReference::GetPathAndLabel(std::vector<std::wstring>& path, std::vector<std::wstring>& label,
                                          bool asFolder) const {
  path.clear();
  label.clear();
  if (components_.empty()) return;
  path.assign(components_.begin(), components_.end() - 1);
  if (asFolder)
    path.push_back(components_.back());
  else
    label.push_back(components_.back());
}

std::wstring DMResourceReference::GetResourcePath() const {
  std::wstring text(kPrefix);
  for (const auto& c : components_) {
    text += L'\\';
    text += c;
  }
  return text;
}

}  // namespace SFS
