#pragma once

#include <cstdarg>
#include <string>
#include <vector>

// One message text parsed once into literal pieces and numbered, typed placeholders, filled later with
// arguments into a wide string.
//
// A placeholder is "%" number ":" options type: number 1..n names the argument, type is the first of
// "cdifsx" after the ":", options (printf flags, width, precision) are what lies between. "%%" is literal text
// and stays "%%" in the output. Arguments by type: c a wide character, d/i/x a 32-bit int, f a double,
// s a zero-terminated wide text.
//
// Thread: immutable after construction; format may run on several threads at once.
class MessageFormat {
public:
  // Most placeholders one text may hold; more is a bad text.
  static constexpr int kMaxPlaceholders = 32;
  // Most characters one argument may fill; a longer one reads "<format error>".
  static constexpr size_t kArgumentBuffer = 1024;

  MessageFormat() = default;
  // Throws std::runtime_error "Invalid MessageFormat", "Argument out of range", "Argument specified twice"
  // or "Invalid message format" for a bad text.
  explicit MessageFormat(const std::wstring& text);

  // Fills the placeholders with `count` arguments, argument 1 first, and assigns the result to `out`. A count
  // other than the number of placeholders gives the fixed text
  // "MessageFormat error: Invalid number of arguments for message" and reads no argument.
  std::wstring& format(std::wstring& out, int count, ...) const;
  std::wstring& formatV(std::wstring& out, int count, va_list args) const;

  int argumentCount() const { return static_cast<int>(order_.size()); }

private:
  struct Placeholder {
    wchar_t type = 0;
    std::wstring printfFormat;  // "%" + options + conversion, in the form the C library reads wide
  };
  struct ParseRecord {
    std::vector<Placeholder> placeholders;  // index = argument number - 1
    std::vector<int> order;                 // argument number at each position, in text order
    std::vector<std::wstring> literals;     // n + 1 pieces
  };

  static void tokenize(const std::wstring& text, ParseRecord& record);

  std::vector<Placeholder> placeholders_;
  std::vector<int> order_;
  std::vector<std::wstring> literals_{std::wstring()};
};
