#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>

#include "common/CharSetConverter.h"

namespace HBX_Template {

// The exception of the text layer. It carries a narrow and a wide message (either may be empty); each form
// is also available made from the other, cut to 511 bytes or characters.
class Exception : public std::exception {
public:
  explicit Exception(const std::string& message);
  explicit Exception(const std::wstring& message);
  // The narrow message, or the wide one in the current multibyte code set; "Error message contains invalid
  // characters" when it has no form there.
  const char* what() const noexcept override;
  // The wide message, or the narrow one widened, with the same fallback.
  virtual const wchar_t* wideWhat() const noexcept;

private:
  std::string narrow_;
  std::wstring wide_;
};

}  // namespace HBX_Template

namespace UCS {

class Exception : public HBX_Template::Exception {
public:
  using HBX_Template::Exception::Exception;
};

// A sequence that is invalid in the source set or has no form in the target set. `position`: bytes of
// input the failing call consumed before it.
class UnmappableCharacterException : public Exception {
public:
  UnmappableCharacterException(size_t position, const std::wstring& message) : Exception(message), position_(position) {}
  size_t position() const { return position_; }

private:
  size_t position_;
};

// Malformed input; this converter reports none (input that ends inside a sequence is a normal result), the
// text files still handle it.
class MalformedCharacterException : public Exception {
public:
  MalformedCharacterException(size_t position, const std::wstring& message) : Exception(message), position_(position) {}
  size_t position() const { return position_; }

private:
  size_t position_;
};

// Any other conversion failure: the C library's text for the error number.
class SystemException : public Exception {
public:
  explicit SystemException(int error);
  virtual int errorNumber() const { return error_; }

private:
  int error_;
};

// A conversion from one named character set into another, over the process's converter (iconv). Names are
// those of the code-page table or any iconv knows; "WCHAR_T" is the in-memory wide text.
// Ownership: the text file that made it; closing releases the iconv handle. Thread: one at a time.
class CharSetConverter {
public:
  // Closes, then opens for source -> target; false (and closed) when iconv refuses the pair. Throws
  // std::runtime_error "ucs::wcs2mbs: conversion failed" for a name that is not plain ASCII.
  bool open(const std::wstring& from, const std::wstring& to);
  void close();
  bool isOpen() const { return impl_.isOpen(); }
  const std::wstring& sourceName() const { return from_; }
  const std::wstring& targetName() const { return to_; }

  // Converts as much as fits, advancing all four arguments. 0: the input is used up; 1: it ends inside a
  // multi-byte sequence (more input is needed); 2: the output is full. Throws UnmappableCharacterException
  // on an invalid or unconvertible sequence (left unconsumed), SystemException on any other failure.
  int convert(const char*& in, size_t& inLeft, char*& out, size_t& outLeft);

private:
  Common::CharSetConverter impl_;
  std::wstring from_;
  std::wstring to_;
};

// The encoding-name services of the text files.
// The iconv name of the current locale's code set: the canonical name of the locale name's code-set part,
// else the process's code page. Empty (and true) for a code page the table lacks.
bool currentCharset(std::wstring& name);
// The table name of the process's code page; false when it has none.
bool ansiCharset(std::wstring& name);
std::optional<std::wstring> charsetOfCodePage(int codePage);
// False when iconv knows the name not, or it stands for no code page; otherwise the table name of its code
// page.
bool canonicalCharset(const std::wstring& name, std::wstring& canonical);
// Both names have a canonical name, the same.
bool sameCharset(const std::wstring& a, const std::wstring& b);
// The encoding of wide text in memory: wchar_t, "WCHAR_T" (UTF-32LE here).
void internalCharset(std::wstring& name);

}  // namespace UCS

namespace ucs {
// Wide text in the current multibyte code set, one byte for each character (encoding names are ASCII);
// throws std::runtime_error "ucs::wcs2mbs: conversion failed" otherwise.
std::string wcs2mbs(const std::wstring& text);
}  // namespace ucs
