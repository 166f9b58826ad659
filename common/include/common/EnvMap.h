#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/Export.h"

namespace Common {

// An environment for a child process, built apart from the current one.
class COMMON_API EnvMap {
public:
  // true: start from a copy of the current environment; false: start empty.
  explicit EnvMap(bool fromCurrent);

  void set(const std::string& name, const std::string& value);
  // Add to the end or the front of a variable's value, joined with ":" (the path-list separator) when the
  // variable already has a value.
  void append(const std::string& name, const std::string& value);
  void prepend(const std::string& name, const std::string& value);
  void erase(const std::string& name);
  bool has(const std::string& name) const;
  std::string get(const std::string& name) const;
  // One "name=value" entry per variable, in name order, for execve.
  std::vector<std::string> asEnvVarVector() const;

private:
  std::map<std::string, std::string> vars_;
};

}  // namespace Common
