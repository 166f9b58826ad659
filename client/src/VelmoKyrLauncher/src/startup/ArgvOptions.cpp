#include "startup/ArgvOptions.h"

namespace KYRLauncher {

ArgvOptions::ArgvOptions(const std::vector<std::wstring>& argv) {
  std::vector<const wchar_t*> pointers;
  for (const std::wstring& argument : argv) pointers.push_back(argument.c_str());
  arguments_.parse(static_cast<int>(pointers.size()), pointers.data());
}

bool ArgvOptions::has(const std::wstring& word) const { return arguments_.has(word); }

std::wstring ArgvOptions::value(const std::wstring& word) const { return arguments_.value(word); }

}  // namespace KYRLauncher
