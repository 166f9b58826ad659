#include "common/EnvMap.h"

extern char** environ;

namespace Common {

EnvMap::EnvMap(bool fromCurrent) {
  if (!fromCurrent) return;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    vars_[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
}

void EnvMap::set(const std::string& name, const std::string& value) { vars_[name] = value; }

void EnvMap::append(const std::string& name, const std::string& value) {
  std::string& v = vars_[name];
  v = v.empty() ? value : v + ":" + value;
}

void EnvMap::prepend(const std::string& name, const std::string& value) {
  std::string& v = vars_[name];
  v = v.empty() ? value : value + ":" + v;
}

void EnvMap::erase(const std::string& name) { vars_.erase(name); }

bool EnvMap::has(const std::string& name) const { return vars_.count(name) != 0; }

std::string EnvMap::get(const std::string& name) const {
  const auto it = vars_.find(name);
  return it == vars_.end() ? std::string() : it->second;
}

std::vector<std::string> EnvMap::asEnvVarVector() const {
  std::vector<std::string> out;
  out.reserve(vars_.size());
  for (const auto& [name, value] : vars_) out.push_back(name + "=" + value);
  return out;
}

}  // namespace Common
