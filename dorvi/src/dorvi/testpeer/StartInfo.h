#pragma once

// A start info the tests and the child programs hand to the process manager and the child process factory:
// an argument vector, an inherit flag and environment entries with their modes.

#include <string>
#include <utility>
#include <vector>

#include "DORVI/IProcessStartInfo.h"

namespace dorvipeer {

class StartInfo : public DORVI::IProcessStartInfo {
public:
  struct Entry {
    std::string name;
    std::string value;
    int mode;
  };

  explicit StartInfo(std::vector<std::string> arguments, bool inherit = true)
      : arguments_(std::move(arguments)), inherit_(inherit) {}

  void add(const std::string& name, const std::string& value, int mode = Set) { entries_.push_back({name, value, mode}); }
  // Appends "option value" to the arguments when the value is not empty.
  void forward(const std::string& option, const std::string& value) {
    if (value.empty()) return;
    arguments_.push_back(option);
    arguments_.push_back(value);
  }

  size_t getArgumentCount() override { return arguments_.size(); }
  const char* getArgument(size_t index) override { return index < arguments_.size() ? arguments_[index].c_str() : ""; }
  bool getInheritEnvironment() override { return inherit_; }
  size_t getEnvironmentCount() override { return entries_.size(); }
  const char* getEnvironmentName(size_t index) override { return entries_.at(index).name.c_str(); }
  const char* getEnvironmentValue(size_t index) override { return entries_.at(index).value.c_str(); }
  int getEnvironmentMode(size_t index) override { return entries_.at(index).mode; }

private:
  std::vector<std::string> arguments_;
  bool inherit_;
  std::vector<Entry> entries_;
};

}  // namespace dorvipeer
