#pragma once

#include <string>
#include <vector>

#include "args/CommandLineArguments.h"
#include "startup/LaunchOptions.h"

namespace KYRLauncher {

// The options of an argument vector (element 0 the program, skipped), looked up by exact word. An option
// word is at least two characters, starts with "-" and has no digit second; its first value is the next
// element unless that is an option word too; the first occurrence of a word wins.
class ArgvOptions : public OptionSource {
public:
  explicit ArgvOptions(const std::vector<std::wstring>& argv);
  bool has(const std::wstring& word) const override;
  std::wstring value(const std::wstring& word) const override;

private:
  CommandLineArguments arguments_;
};

}  // namespace KYRLauncher
