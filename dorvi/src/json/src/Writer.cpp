#include "json/Writer.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "NumberText.h"

namespace Json {

namespace {

// Drops the zeros that "%#.16g" pads with, keeping one digit after the point ("1.50", "0.0", "10.0"), and
// leaves exponent forms alone.
void trimZeros(std::string& text) {
  if (text.empty()) return;
  if (text.back() == '.') {
    text.pop_back();
    return;
  }
  if (text.back() != '0') return;
  size_t lastKept = text.size() - 1;
  while (lastKept > 0 && text[lastKept] == '0') --lastKept;
  for (size_t i = lastKept + 1; i-- > 0;) {
    if (text[i] == '.') {
      text.erase(lastKept + 2);
      return;
    }
    if (text[i] < '0' || text[i] > '9') return;
  }
}

std::string numberText(const char* format, double value) {
  std::string text = formatDouble(format, value);
  trimZeros(text);
  return text;
}

// 16 significant digits as the peers expect, and 17 where 16 would not read back to the same double.
std::string doubleText(double value) {
  std::string text = numberText("%#.16g", value);
  if (std::isfinite(value) && parseDouble(text.c_str(), nullptr) != value) text = numberText("%#.17g", value);
  return text;
}

// A float widened to a double; 16 digits always read back to the same float.
std::string floatText(float value) { return numberText("%#.16g", static_cast<double>(value)); }

template <class Integer>
std::string integerText(Integer value) {
  char buffer[24];
  const int n = std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(value));
  return std::string(buffer, static_cast<size_t>(n));
}

bool isMultilineChild(const Value& value) {
  return (value.type() == arrayValue || value.type() == objectValue) && value.size() > 0;
}

}  // namespace

std::string valueToString(double value) { return doubleText(value); }

std::string valueToString(const Value& value) {
  switch (value.type()) {
    case nullValue: return "null";
    case byteValue: return integerText(value.asByte());
    case shortValue: return integerText(value.asShort());
    case intValue: return integerText(value.asInt());
    case longValue: return integerText(value.asLong());
    case floatValue: return floatText(value.asFloat());
    case doubleValue: return doubleText(value.asDouble());
    case booleanValue: return value.asBool() ? "true" : "false";
    case stringValue: return valueToQuotedString(value.c_str());
    default: return std::string();
  }
}

std::string valueToQuotedString(const char* text) {
  std::string quoted;
  quoted.push_back('"');
  if (text) {
    quoted.reserve(std::strlen(text) + 2);
    for (const char* p = text; *p; ++p) {
      const unsigned char c = static_cast<unsigned char>(*p);
      switch (c) {
        case '"': quoted += "\\\""; break;
        case '\\': quoted += "\\\\"; break;
        case '\b': quoted += "\\b"; break;
        case '\f': quoted += "\\f"; break;
        case '\n': quoted += "\\n"; break;
        case '\r': quoted += "\\r"; break;
        case '\t': quoted += "\\t"; break;
        default:
          if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", c);
            quoted += escape;
          } else {
            quoted.push_back(static_cast<char>(c));
          }
      }
    }
  }
  quoted.push_back('"');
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
        document_ += valueToQuotedString(member.first.c_str());
        document_.push_back(':');
        writeValue(member.second);
      }
      document_.push_back('}');
      break;
    }
    default:
      document_ += valueToString(value);
  }
}

// ---------------------------------------------------------------------------------------------------------

std::string StyledWriter::write(const Value& root) {
  document_.clear();
  indentString_.clear();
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
        document_ += " : ";
        writeValue(child);
        if (++it == members.end()) {
          writeCommentAfterValueOnSameLine(child);
          break;
        }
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
  if (static_cast<uint64_t>(size) * 3 >= static_cast<uint64_t>(rightMargin_)) return true;
  for (ArrayIndex index = 0; index < size; ++index) {
    if (isMultilineChild(value.get(index))) return true;
  }
  childValues_.reserve(size);
  addChildValues_ = true;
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

void StyledWriter::unindent() {
  indentString_.resize(indentString_.size() - static_cast<size_t>(indentSize_));
}

void StyledWriter::writeCommentBeforeValue(const Value& root) {
  if (!root.hasComment(commentBefore)) return;
  document_ += normalizeEOL(root.getComment(commentBefore));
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
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      normalized.push_back('\n');
    } else {
      normalized.push_back(c);
    }
  }
  return normalized;
}

}  // namespace Json
