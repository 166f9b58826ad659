/*
 * Turns a Value tree into JSON text, either compact (FastWriter) or indented with comments
 * (StyledWriter). Both walk the tree recursively, append to document_ and share the helpers for
 * scalars and quoting. StyledWriter first tries a flat array on one line: isMultilineArray sends
 * the elements into childValues_ instead of the document and measures them. pushValue makes that
 * switch according to addChildValues_, so the flag must be off whenever real output is written.
 * write resets the state, so one writer can be used again.
 */
#include "json/Writer.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "NumberText.h"

namespace Json {

namespace {

// Drops the zeros that "%#.16g" pads with, keeping one digit after the point ("1.50", "0.0", "10.0"), and
// leaves exponent forms alone. Works on the text from `from` to the end of `text`.
void trimZeros(std::string& text, size_t from) {
  if (text.size() == from) return;
  // With 16 digits before the point nothing follows it, and the point is dropped.
  if (text.back() == '.') {
    text.pop_back();
    return;
  }
  if (text.back() != '0') return;
  // Stops at the last character that is not a zero, and one zero after it is kept. For "1.500"
  // that is the 5, giving "1.50"; for "0.000" it is the point, giving "0.0".
  size_t lastKept = text.size() - 1;
  while (lastKept > from && text[lastKept] == '0') --lastKept;
  for (size_t i = lastKept + 1; i-- > from;) {
    if (text[i] == '.') {
      text.erase(lastKept + 2);
      return;
    }
    // A sign or an e means the zeros belong to an exponent, as in 1e+10, and must stay.
    if (text[i] < '0' || text[i] > '9') return;
  }
}

void appendNumber(std::string& out, double value, int precision) {
  const size_t from = out.size();
  appendDouble(out, value, precision);
  trimZeros(out, from);
}

// 16 significant digits as the peers expect, and 17 where 16 would not read back to the same double.
void appendDoubleText(std::string& out, double value) {
  const size_t from = out.size();
  appendNumber(out, value, 16);
  double back = 0;
  // 0.1 + 0.2 is 0.30000000000000004; 16 digits give 0.30, which reads back as another double, so
  // 17 are used. NaN is kept out because it never equals itself.
  if (std::isfinite(value) && (!parseDouble(out.data() + from, out.data() + out.size(), back) || back != value)) {
    out.resize(from);
    appendNumber(out, value, 17);
  }
}

void appendQuoted(std::string& out, const char* text) {
  static const char hex[] = "0123456789ABCDEF";
  out.push_back('"');
  if (text) {
    const char* run = text;  // start of the bytes not yet copied
    for (const char* p = text; *p; ++p) {
      // As a signed char, a UTF-8 byte from 0x80 up would be negative and taken for a control
      // character. Unsigned, it passes through unchanged.
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out.append(run, p);
      run = p + 1;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
          const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
          out.append(escape, sizeof escape);
        }
      }
    }
    out.append(run, run + std::strlen(run));
  }
  out.push_back('"');
}

void appendScalar(std::string& out, const Value& value) {
  switch (value.type()) {
    case nullValue: out += "null"; break;
    case byteValue: appendInteger(out, value.asByte()); break;
    case shortValue: appendInteger(out, value.asShort()); break;
    case intValue: appendInteger(out, value.asInt()); break;
    case longValue: appendInteger(out, value.asLong()); break;
    // A float is written as the double it widens to; 16 digits always read back to the same float.
    case floatValue: appendNumber(out, static_cast<double>(value.asFloat()), 16); break;
    case doubleValue: appendDoubleText(out, value.asDouble()); break;
    case booleanValue: out += value.asBool() ? "true" : "false"; break;
    case stringValue: appendQuoted(out, value.c_str()); break;
    default: break;
  }
}

// Empty containers do not count, since they print as [] or {} and fit on a line.
bool isMultilineChild(const Value& value) {
  return (value.type() == arrayValue || value.type() == objectValue) && value.size() > 0;
}

}  // namespace

std::string valueToString(double value) {
  std::string text;
  appendDoubleText(text, value);
  return text;
}

std::string valueToString(const Value& value) {
  std::string text;
  appendScalar(text, value);
  return text;
}

std::string valueToQuotedString(const char* text) {
  std::string quoted;
  appendQuoted(quoted, text);
  return quoted;
}

Writer::~Writer() = default;

// ---------------------------------------------------------------------------------------------------------

std::string FastWriter::write(const Value& root) {
  document_.clear();
  writeValue(root);
  return std::move(document_);
}

void FastWriter::writeValue(const Value& value) {
  switch (value.type()) {
    case arrayValue: {
      document_.push_back('[');
      const ArrayIndex size = value.size();
      for (ArrayIndex i = 0; i < size; ++i) {
        if (i > 0) document_.push_back(',');
        // Gaps in a sparse array come back as the shared null, so an array with only index 2
        // stored prints two nulls before it.
        writeValue(value.get(i));
      }
      document_.push_back(']');
      break;
    }
    case objectValue: {
      document_.push_back('{');
      bool first = true;
      for (const auto& member : *value.members()) {
        if (!first) document_.push_back(',');
        first = false;
        appendQuoted(document_, member.first.c_str());
        document_.push_back(':');
        writeValue(member.second);
      }
      document_.push_back('}');
      break;
    }
    default:
      appendScalar(document_, value);
  }
}

// ---------------------------------------------------------------------------------------------------------

std::string StyledWriter::write(const Value& root) {
  document_.clear();
  indentString_.clear();
  // Resets what an earlier write may have left behind if it ended in an exception.
  addChildValues_ = false;
  writeCommentBeforeValue(root);
  writeValue(root);
  writeCommentAfterValueOnSameLine(root);
  document_.push_back('\n');
  return std::move(document_);
}

void StyledWriter::writeValue(const Value& value) {
  switch (value.type()) {
    case arrayValue:
      writeArrayValue(value);
      break;
    case objectValue: {
      const Value::ObjectValues& members = *value.members();
      if (members.empty()) {
        pushValue("{}");
        break;
      }
      writeWithIndent("{");
      indent();
      for (auto it = members.begin();;) {
        const Value& child = it->second;
        writeCommentBeforeValue(child);
        writeWithIndent(valueToQuotedString(it->first.c_str()));
        // The trailing space tells writeIndent that the line is already begun, so an opening
        // bracket stays beside its name.
        document_ += " : ";
        writeValue(child);
        if (++it == members.end()) {
          writeCommentAfterValueOnSameLine(child);
          break;
        }
        // The comma precedes the comment, since after a // comment it would be part of it.
        document_.push_back(',');
        writeCommentAfterValueOnSameLine(child);
      }
      unindent();
      writeWithIndent("}");
      break;
    }
    default:
      pushValue(valueToString(value));
  }
}

void StyledWriter::writeArrayValue(const Value& value) {
  const ArrayIndex size = value.size();
  if (size == 0) {
    pushValue("[]");
    return;
  }
  if (isMultilineArray(value)) {
    writeWithIndent("[");
    indent();
    // Read once before the loop, because writing a nested array below refills childValues_. If
    // texts were collected while measuring, they are reused.
    const bool hasChildValues = !childValues_.empty();
    for (ArrayIndex index = 0;;) {
      const Value& child = value.get(index);
      writeCommentBeforeValue(child);
      if (hasChildValues) {
        writeWithIndent(childValues_[index]);
      } else {
        writeIndent();
        writeValue(child);
      }
      if (++index == size) {
        writeCommentAfterValueOnSameLine(child);
        break;
      }
      document_.push_back(',');
      writeCommentAfterValueOnSameLine(child);
    }
    unindent();
    writeWithIndent("]");
  } else {
    document_ += "[ ";
    for (ArrayIndex index = 0; index < size; ++index) {
      if (index > 0) document_ += ", ";
      document_ += childValues_[index];
    }
    document_ += " ]";
  }
}

bool StyledWriter::isMultilineArray(const Value& value) {
  const ArrayIndex size = value.size();
  childValues_.clear();
  // An element needs at least one character plus a separator of two, so a long array is ruled out
  // without rendering it. With a margin of 60, 20 elements suffice.
  if (static_cast<uint64_t>(size) * 3 >= static_cast<uint64_t>(rightMargin_)) return true;
  for (ArrayIndex index = 0; index < size; ++index) {
    if (isMultilineChild(value.get(index))) return true;
  }
  childValues_.reserve(size);
  // The children are now known to be scalars or empty containers. Each pushes exactly one text, so
  // childValues_ matches the array's indexes and no nested call disturbs it.
  addChildValues_ = true;
  // Four characters for the brackets with their spaces, two for each separator: [ 1, 2, 3 ] gives
  // 4 + 4 + 3 = 11. The caller has handled size 0, so the subtraction cannot wrap.
  size_t lineLength = 4 + 2 * (size_t{size} - 1);
  for (ArrayIndex index = 0; index < size; ++index) {
    writeValue(value.get(index));
    lineLength += childValues_[index].size();
  }
  addChildValues_ = false;
  return lineLength >= static_cast<size_t>(rightMargin_);
}

void StyledWriter::pushValue(const std::string& text) {
  if (addChildValues_) {
    childValues_.push_back(text);
  } else {
    document_ += text;
  }
}

void StyledWriter::writeIndent() {
  // Starts a new line unless one is already open, so callers need not write line breaks
  // themselves. An empty document gets no leading break.
  if (!document_.empty()) {
    const char last = document_.back();
    if (last == ' ') return;  // already indented
    if (last != '\n') document_.push_back('\n');
  }
  document_ += indentString_;
}

void StyledWriter::writeWithIndent(const std::string& text) {
  writeIndent();
  document_ += text;
}

void StyledWriter::indent() { indentString_.append(static_cast<size_t>(indentSize_), ' '); }

// Must pair with an earlier indent, or the size would wrap below zero.
void StyledWriter::unindent() {
  indentString_.resize(indentString_.size() - static_cast<size_t>(indentSize_));
}

void StyledWriter::writeCommentBeforeValue(const Value& root) {
  if (!root.hasComment(commentBefore)) return;
  document_ += normalizeEOL(root.getComment(commentBefore));
  // Ends a // comment before the value that follows, which would otherwise become part of it.
  document_.push_back('\n');
}

void StyledWriter::writeCommentAfterValueOnSameLine(const Value& root) {
  if (root.hasComment(commentAfterOnSameLine)) {
    document_.push_back(' ');
    document_ += normalizeEOL(root.getComment(commentAfterOnSameLine));
  }
  if (root.hasComment(commentAfter)) {
    document_.push_back('\n');
    document_ += normalizeEOL(root.getComment(commentAfter));
    document_.push_back('\n');
  }
}

std::string StyledWriter::normalizeEOL(const std::string& text) {
  std::string normalized;
  normalized.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      // Skips the second half of a CR LF pair, so it yields one line break. A lone CR yields one
      // too: "a\r\nb\rc" becomes "a\nb\nc".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      normalized.push_back('\n');
    } else {
      normalized.push_back(c);
    }
  }
  return normalized;
}

}  // namespace Json
