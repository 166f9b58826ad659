#pragma once

#include <cstddef>
#include <string>

#include "common/CharSetConverter.h"

namespace velmoifc_Common {

// A conversion between two named character sets, over the process's iconv (through
// Common::CharSetConverter). "UTF16LE" names the process's in-memory wide text (wchar_t), "UTF8" UTF-8;
// any other name goes to iconv unchanged, so a name iconv does not know makes `open` fail rather than
// being guessed.
//
// Thread: one converter serves one thread at a time (it keeps iconv's shift state between calls).
// Failure: convert, flush and reset throw the exceptions below; on a closed converter they throw
// std::logic_error.
class CharSetConverter {
public:
  using Exception = Common::CharSetConverter::Exception;
  // The input ends inside a character.
  using MalformedCharacterException = Common::CharSetConverter::MalformedCharacterException;
  // A character is invalid in the source set or cannot be represented in the target set.
  using UnmappableCharacterException = Common::CharSetConverter::UnmappableCharacterException;
  // Any other iconv failure: the C library's text, and the error number.
  class SystemException : public Common::CharSetConverter::SystemException {
  public:
    explicit SystemException(int error) : Common::CharSetConverter::SystemException(error), error_(error) {}
    virtual int errorNumber() const { return error_; }

  private:
    int error_;
  };

  CharSetConverter() = default;
  virtual ~CharSetConverter() = default;
  CharSetConverter(const CharSetConverter&) = delete;
  CharSetConverter& operator=(const CharSetConverter&) = delete;

  // Closes, then opens a conversion from `from` to `to`; false (and closed) when iconv refuses the pair.
  bool open(const std::string& from, const std::string& to);
  void close();
  bool isOpen() const { return impl_.isOpen(); }

  // One iconv step; advances all four arguments. 0: no input left; 1: input left without an error;
  // 2: the output is full, make room and call again.
  int convert(const char*& in, size_t& inLeft, char*& out, size_t& outLeft);
  // Writes the shift sequence that ends the output: 0 done, 2 output full.
  int flush(char*& out, size_t& outLeft);
  // Back to the initial shift state: 0.
  int reset();

  // The process's current character set: the code set of the LC_CTYPE locale name (after the first ".",
  // cut before an "@" that has text after it), or else the name that the code-page table gives for the
  // system's code page. False, with `name` untouched, when neither gives a name.
  static bool currentCharset(std::string& name);

private:
  Common::CharSetConverter impl_;
};

}  // namespace velmoifc_Common
