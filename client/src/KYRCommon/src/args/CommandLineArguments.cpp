#include "args/CommandLineArguments.h"

#include <stdexcept>

int CommandLineArguments::parse(int argc, const wchar_t* const* argv) {
  options_.clear();
  std::wstring current;
  for (int i = 1; i < argc; ++i) {
    if (isOptionWord(argv[i])) {
      current = argv[i];
      std::wstring first;
      if (i + 1 < argc && !isOptionWord(argv[i + 1])) {
        if (argv[i + 1] != nullptr) first = argv[i + 1];
        ++i;
      }
      std::vector<std::wstring> values;
      if (!first.empty()) values.push_back(first);
      // The first occurrence wins; the value a repeated one consumed is dropped with it.
      options_.emplace(current, std::move(values));
      continue;
    }
    auto found = options_.find(current);
    if (found != options_.end()) found->second.push_back(argv[i] != nullptr ? argv[i] : L"");
  }
  return static_cast<int>(options_.size());
}

bool CommandLineArguments::isOptionWord(const wchar_t* text) {
  if (text == nullptr || text[0] != L'-' || text[1] == L'\0') return false;
  return !(text[1] >= L'0' && text[1] <= L'9');
}

bool CommandLineArguments::has(const std::wstring& option) const { return options_.count(option) != 0; }

std::wstring CommandLineArguments::value(const std::wstring& option) const {
  try {
    return firstValue(option);
  } catch (...) {
    return std::wstring();
  }
}

std::wstring CommandLineArguments::firstValue(const std::wstring& option) const {
  auto found = options_.find(option);
  if (found == options_.end() || found->second.empty())
    throw std::runtime_error("the parameter at index iIdx is not found");
  return found->second.front();
}

int CommandLineArguments::valueCount(const std::wstring& option) const {
  auto found = options_.find(option);
  return found == options_.end() ? -1 : static_cast<int>(found->second.size());
}
