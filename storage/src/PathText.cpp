/*
 * Turns exceptions from the text conversion into a false return, so that callers can treat an
 * unusable path as an ordinary failure.
 */
#include "PathText.h"

#include "common/CharSetConverter.h"
#include "common/TextConversion.h"

namespace Storage {

bool NarrowPath(const std::wstring& wide, std::string& narrow) {
  // As a C string the path would end at the NUL and name another file.
  if (wide.find(L'\0') != std::wstring::npos) return false;
  try {
    narrow = Common::wideToUtf8(wide);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

bool WidePath(const std::string& narrow, std::wstring& wide) {
  try {
    wide = Common::utf8ToWide(narrow);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace Storage
