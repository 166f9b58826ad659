/*
 * Splits a path into a root and its named segments, and joins them again with forward slashes. The
 * constructor only stores the text; parse must run before the getters have anything to return.
 */
#include "KYRCommon/PathBuilder.h"

#include <stdexcept>

namespace {

bool isSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

bool isInvalid(wchar_t c) {
  return (c >= 0 && c <= 31) || c == L'"' || c == L'*' || c == L':' || c == L'<' || c == L'>' || c == L'?' ||
         c == L'|';
}

}  // namespace

PathBuilder::PathBuilder(const std::wstring& path) : path_(path) {}

PathBuilder::~PathBuilder() = default;

void PathBuilder::parse() {
  if (path_.empty()) {
    root_.clear();
  } else if (isSeparator(path_[0])) {
    root_ = L"/";
  } else if (path_.size() > 2 && path_[1] == L':' && isSeparator(path_[2])) {
    // A drive counts as a root only with a separator behind it. "C:x" gets no root, so its colon
    // is then refused as an invalid character.
    root_ = path_.substr(0, 1) + L":/";
  } else {
    root_.clear();
  }
  // Each root is as long as the prefix it replaces ("C:\" and "C:/" are both three characters), so
  // its length is also the index where the rest begins.
  const size_t restStart = root_.size();
  for (size_t i = restStart; i < path_.size(); ++i) {
    if (isInvalid(path_[i]))
      throw std::runtime_error(
          "path contains invalid characters (one of '\"', '*', '<', '>', '?', '|', ':', or an ASCII control "
          "character)");
  }
  size_t start = restStart;
  // Runs one step past the end to close the last segment. Empty pieces are skipped, so "a//b\"
  // gives a and b.
  for (size_t i = restStart; i <= path_.size(); ++i) {
    if (i == path_.size() || isSeparator(path_[i])) {
      if (i > start) segments_.push_back(path_.substr(start, i - start));
      start = i + 1;
    }
  }
}

std::wstring PathBuilder::getFileName() const {
  if (segments_.empty()) throw std::runtime_error("no filename specified");
  return segments_.back();
}

std::wstring PathBuilder::getPath() const {
  std::wstring result = root_;
  for (size_t i = 0; i < segments_.size(); ++i) {
    if (i > 0) result += L'/';
    result += segments_[i];
  }
  return result;
}
