#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include "common/Export.h"

namespace Common {

// Character-set conversion over iconv.
//
// Set names are iconv's, with one rule for wide text: the name "UTF16LE" (without a hyphen) names the
// in-memory wide text of this process, which is wchar_t (UTF-32), and is opened as "WCHAR_T". Bytes that
// really are UTF-16LE (files, packets) use the name "UTF-16LE". "UTF8" is accepted for "UTF-8".
//
// Thread: one converter serves one thread at a time.
class COMMON_API CharSetConverter {
public:
  class COMMON_API Exception : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
  };
  // The input is not valid in the source set (or ends inside a sequence where no more input can come).
  class COMMON_API MalformedCharacterException : public Exception {
  public:
    MalformedCharacterException() : Exception("input bytes are invalid according to the input charset") {}
  };
  // A valid input character has no form in the target set.
  class COMMON_API UnmappableCharacterException : public Exception {
  public:
    UnmappableCharacterException() : Exception("character cannot be represented in the output charset") {}
  };
  class COMMON_API SystemException : public Exception {
  public:
    explicit SystemException(int error);
  };

  enum Result { Done = 0, InputLeft = 1, OutputFull = 2 };

  CharSetConverter() = default;
  // Inline: packets make and end several converters that never open.
  ~CharSetConverter() {
    if (isOpen()) close();
  }
  CharSetConverter(const CharSetConverter&) = delete;
  CharSetConverter& operator=(const CharSetConverter&) = delete;

  // Opens (or reopens) on a source and a target set; false when iconv knows either name not.
  bool open(const std::string& from, const std::string& to);
  void close();
  bool isOpen() const { return cd_ != reinterpret_cast<void*>(-1); }

  // Converts as much as fits, advancing all four arguments. Done: the input was used up; InputLeft: it
  // ends inside a multi-byte sequence (more input is needed); OutputFull: more room is needed.
  // Throws MalformedCharacterException, UnmappableCharacterException or SystemException.
  int convert(const char*& in, size_t& inLeft, char*& out, size_t& outLeft);
  // Writes the shift sequence that returns a stateful target to its initial state: Done or OutputFull.
  int flush(char*& out, size_t& outLeft);

  // Whole-text conversions: replace `out`. Input that ends inside a sequence is malformed. `factor` is
  // the expected size ratio of output to input, used only to size the first buffer.
  void convert(const std::string& in, std::string& out, double factor = 1.0);
  void convert(const std::wstring& in, std::string& out, double factor = 1.0);
  void convert(const std::string& in, std::wstring& out);

  // The current locale's character set (LC_CTYPE, as set by setlocale); false when it has no name.
  static bool getCurrentLocaleCharSet(std::string& charSet);

private:
  void convertBytes(const char* in, size_t inLen, std::string& out, double factor);

  void* cd_ = reinterpret_cast<void*>(-1);
  std::string from_;
};

// Converts between the wide text of this process and one narrow character set.
class COMMON_API UCSTransformer {
public:
  // false when the set is not known; `factor` sizes the first buffer (callers pass 1.0).
  bool open(const char* charSet, double factor);
  // Replace `out`; throw CharSetConverter exceptions on malformed or unmappable text, and
  // std::logic_error when not open.
  void encodeTo(const std::wstring& in, std::string& out);
  void decodeFrom(const std::string& in, std::wstring& out);

private:
  CharSetConverter toNarrow_;
  CharSetConverter toWide_;
  double factor_ = 1.0;
};

}  // namespace Common
