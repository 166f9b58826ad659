#pragma once

#include <string>
#include <vector>

#include "DORVI/Export.h"
#include "json/Value.h"

namespace Json {

// The scalar text of a value, as both writers write it. Integers are exact; floats and doubles take 16
// significant digits, trimmed, or 17 where 16 would not read back to the same double. Always with a "."
// as the decimal point, whatever the locale.
DORVI_API std::string valueToString(const Value& value);
DORVI_API std::string valueToString(double value);
// The text in double quotes with the JSON escapes; the text ends at its first NUL.
DORVI_API std::string valueToQuotedString(const char* text);

// Threads: a writer is used by one thread at a time.
class DORVI_API Writer {
public:
  virtual ~Writer();
  virtual std::string write(const Value& root) = 0;
};

// The compact form on one line, no blanks, no final line feed, no comments.
class DORVI_API FastWriter : public Writer {
public:
  std::string write(const Value& root) override;

private:
  void writeValue(const Value& value);
  std::string document_;
};

// The indented form for people: indentation 3, right margin 74, comments kept, a final line feed.
class DORVI_API StyledWriter : public Writer {
public:
  std::string write(const Value& root) override;

private:
  void writeValue(const Value& value);
  void writeArrayValue(const Value& value);
  bool isMultilineArray(const Value& value);
  void pushValue(const std::string& text);
  void writeIndent();
  void writeWithIndent(const std::string& text);
  void indent();
  void unindent();
  void writeCommentBeforeValue(const Value& root);
  void writeCommentAfterValueOnSameLine(const Value& root);
  static std::string normalizeEOL(const std::string& text);

  std::vector<std::string> childValues_;
  std::string document_;
  std::string indentString_;
  int rightMargin_ = 74;
  int indentSize_ = 3;
  bool addChildValues_ = false;
};

}  // namespace Json
