#pragma once

#include <map>
#include <string>
#include <vector>

// The argument vector of a process as a map from option word (dashes included) to the option's values.
// Parse once at start-up, then ask for each option by its full word; look-ups are exact and case-sensitive.
//
// A value type: copies own their keys and values, nothing refers back into the parsed vector.
// Thread: parse before sharing; the const look-ups may then run on any thread.
class CommandLineArguments {
public:
  // Replaces the map with the options of `argv` (element 0, the program, is skipped). Every argument
  // vector is accepted: unknown options are kept, arguments before the first option word are dropped, and
  // of a repeated option the first occurrence wins. Returns the number of distinct option words.
  int parse(int argc, const wchar_t* const* argv);

  // An option word is at least two characters long, starts with "-" and has no ASCII digit second, so
  // that "-5" is a value. Null is no option word.
  static bool isOptionWord(const wchar_t* text);

  bool has(const std::wstring& option) const;
  // The first value; empty when the option is absent or has no value. Never throws.
  std::wstring value(const std::wstring& option) const;
  // The first value; std::runtime_error "the parameter at index iIdx is not found" when the option is
  // absent or has no value.
  std::wstring firstValue(const std::wstring& option) const;
  // Number of values, or -1 when the option did not occur.
  int valueCount(const std::wstring& option) const;

private:
  std::map<std::wstring, std::vector<std::wstring>> options_;
};
