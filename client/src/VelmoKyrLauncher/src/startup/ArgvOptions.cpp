#include "startup/ArgvOptions.h"

namespace KYRLauncher {

namespace {

bool isOptionWord(const std::wstring& text) {
  return text.size() >= 2 && text[0] == L'-' && !(text[1] >= L'0' && text[1] <= L'9');
}

}  // namespace

ArgvOptions::ArgvOptions(const std::vector<std::wstring>& argv) {
  for (size_t k = 1; k < argv.size(); ++k) {
    if (!isOptionWord(argv[k])) continue;
    const std::wstring& word = argv[k];
    std::wstring first;
    if (k + 1 < argv.size() && !isOptionWord(argv[k + 1])) first = argv[++k];
    first_.emplace(word, first);
  }
}

bool ArgvOptions::has(const std::wstring& word) const { return first_.count(word) != 0; }

std::wstring ArgvOptions::value(const std::wstring& word) const {
  const auto found = first_.find(word);
  return found == first_.end() ? std::wstring() : found->second;
}

}  // namespace KYRLauncher
