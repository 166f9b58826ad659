#pragma once

#include <map>
#include <string>

namespace net {

// The settings of one openChannel or startChannelServer: key -> value, keys in byte order, each once.
using OptionMap = std::map<std::string, std::string>;

// Adds the items of "key=value;key=value" to `map`. An item ends at ";"; its key is the text before its
// first "=" (the whole item when there is none, with an empty value); the last of repeated keys wins.
// Nothing is trimmed, decoded or case-folded. A null text adds nothing. Never throws (but bad_alloc).
void parseOptions(OptionMap& map, const char* options);
bool hasOption(const OptionMap& map, const char* key);
// The value of `key`, or `defaultValue` when the map lacks the key.
std::string getOption(const OptionMap& map, const char* key, std::string defaultValue);
void setOption(OptionMap& map, std::string key, std::string value);
// "key=value;" for every entry in key order, joined.
std::string formatOptions(const OptionMap& map);
// Switches are on only for the exact text "true".
bool isOptionOn(const OptionMap& map, const char* key, const char* defaultValue);
// An option text fit for a log line: null as empty, the PrivatePassword value masked.
std::string optionsForLog(const char* options);

}  // namespace net
