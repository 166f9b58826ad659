/*
 * Converts between option texts such as "a=1;b=2" and a map, and answers lookups on that map.
 * Parsing adds to the map it is given, so a later item replaces an earlier value of the same key.
 */
#include "net/Options.h"

#include <cstring>

#include "common/Mask.h"

namespace net {

void parseOptions(OptionMap& map, const char* options) {
  if (options == nullptr) return;
  const std::string text = options;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(start, end - start);
    const size_t eq = item.find('=');
    // Only the first '=' splits, so "CipherList=A=B" keeps "A=B" as its value.
    if (eq == std::string::npos)
      map[item] = std::string();
    else
      map[item.substr(0, eq)] = item.substr(eq + 1);
    // For "a=1;" this gives 4, the length of the text, so a final ';' adds no empty item.
    start = end + 1;
  }
}

bool hasOption(const OptionMap& map, const char* key) { return map.find(key) != map.end(); }

std::string getOption(const OptionMap& map, const char* key, std::string defaultValue) {
  auto it = map.find(key);
  return it == map.end() ? defaultValue : it->second;
}

void setOption(OptionMap& map, std::string key, std::string value) { map[std::move(key)] = std::move(value); }

std::string formatOptions(const OptionMap& map) {
  std::string text;
  for (const auto& [key, value] : map) text += key + "=" + value + ";";
  return text;
}

// A missing key is on only when defaultValue is itself "true".
bool isOptionOn(const OptionMap& map, const char* key, const char* defaultValue) {
  return getOption(map, key, defaultValue) == "true";
}

std::string optionsForLog(const char* options) { return options == nullptr ? std::string() : Common::maskSecrets(options); }

}  // namespace net
