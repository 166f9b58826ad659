#pragma once

// Outputs of the exports that fill a one-dimensional set of the model and parameters indexed over it: the
// checks of the parameter handles against the set, and the writer that empties the set and adds one element
// per record with its values. Every interface call is checked (DLLException 2001 with the engine's text).

#include <cstdint>
#include <string>

namespace velmokyr {
namespace client {

// 0 (unchecked) when either handle is 0; otherwise the parameter must have double (1) or integer (2)
// storage (message 1432, "number"), dimension 1 (message 1433) and the set's root set as its root domain
// (message 1434), each DLLException 2000 naming `name`. Returns the storage kind.
int checkNumericHandle(int setHandle, int parameterHandle, const std::wstring& name);
// As checkNumericHandle, for text storage (4, "string").
int checkStringHandle(int setHandle, int parameterHandle, const std::wstring& name);
// The check of a user-group table: 0 (unchecked) when any handle is 0; otherwise `table` must be a
// two-dimensional number identifier whose first and second index sets are named as the root sets of
// `users` and `groups`. Its messages name the argument "usrGrpHandle". Returns the storage kind.
int checkUserGroupHandle(int users, int groups, int table);

class SetWriter {
public:
  explicit SetWriter(int setHandle) : set_(setHandle) {}
  // Empties the set.
  void empty();
  // Adds (or finds) the element of that name; its element number. The engine's answer that the name is
  // already an element is accepted.
  std::int32_t add(const std::wstring& name);
  static constexpr int kAlreadyElement = 132;
  // A value for one element; a parameter handle of 0 is skipped. `kind` is what the check returned.
  void assignNumber(int parameterHandle, int kind, std::int32_t element, double value);
  void assignText(int parameterHandle, std::int32_t element, const std::wstring& text);

private:
  int set_;
};

}  // namespace client
}  // namespace velmokyr
