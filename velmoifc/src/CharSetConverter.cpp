/*
 * Converts text between character sets by handing the work to a shared converter, whose outcomes
 * and exceptions it restates in its own result codes and exception types. The meanings shift on
 * the way: the inner malformed-character exception becomes UnmappableCharacterException, while
 * input that stops inside a character becomes MalformedCharacterException.
 */
#include "velmoifc/CharSetConverter.h"

#include <clocale>

#include "velmoifc/CodePageTable.h"

namespace velmoifc_Common {

bool CharSetConverter::open(const std::string& from, const std::string& to) { return impl_.open(from, to); }

void CharSetConverter::close() { impl_.close(); }

int CharSetConverter::convert(const char*& in, size_t& inLeft, char*& out, size_t& outLeft) {
  int result;
  try {
    result = impl_.convert(in, inLeft, out, outLeft);
  } catch (const Common::CharSetConverter::MalformedCharacterException&) {
    // iconv's EILSEQ: a character that is invalid or has no form in the target set.
    throw UnmappableCharacterException();
  } catch (const Common::CharSetConverter::SystemException&) {
    throw SystemException(errno);
  }
  switch (result) {
    case Common::CharSetConverter::Done: return 0;
    case Common::CharSetConverter::OutputFull: return 2;
    default: throw MalformedCharacterException();  // iconv's EINVAL: the input ends inside a character
  }
}

int CharSetConverter::flush(char*& out, size_t& outLeft) {
  try {
    return impl_.flush(out, outLeft) == Common::CharSetConverter::OutputFull ? 2 : 0;
  } catch (const Common::CharSetConverter::SystemException&) {
    throw SystemException(errno);
  }
}

// Flushes with no output buffer and zero room, so pending state that still needs bytes can only
// show up in the returned code.
int CharSetConverter::reset() {
  char* none = nullptr;
  size_t noRoom = 0;
  return flush(none, noRoom);
}

// The locale's own charset wins over the system code page. On false, name keeps its old value.
bool CharSetConverter::currentCharset(std::string& name) {
  if (const auto set = CharsetOfLocaleName(std::setlocale(LC_CTYPE, nullptr))) {
    name = *set;
    return true;
  }
  const auto codePage = SystemCodePage();
  if (!codePage) return false;
  const auto charset = CodePageToCharsetName(*codePage);
  if (!charset) return false;
  name = *charset;
  return true;
}

}  // namespace velmoifc_Common
