/*
 * Turns JSON text into a tree of Values, building it in place by recursive descent. A parse first
 * tries the quick functions, which work directly on the characters and give up at the first thing
 * they do not handle. Then the token functions start again from the beginning, keep comments if
 * asked and record an error message. Both ways share the cursor `current`, the scanning helpers
 * and the decoders for numbers and strings, so a change to one of these affects both. The public
 * parse functions lead to Impl::parse, and errorMessages gives the texts left by the latest parse.
 */
#include "json/Reader.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "NumberText.h"

namespace Json {

namespace {

enum TokenType {
  tokenEndOfStream = 0,
  tokenObjectBegin,
  tokenObjectEnd,
  tokenArrayBegin,
  tokenArrayEnd,
  tokenString,
  tokenNumber,
  tokenTrue,
  tokenFalse,
  tokenNull,
  tokenArraySeparator,
  tokenMemberSeparator,
  tokenComment,
  tokenError
};

// A half-open range [start, end) of the document. For strings it includes both quotes, which the
// string decoders rely on when they step one character in from either end.
struct Token {
  TokenType type = tokenError;
  const char* start = nullptr;
  const char* end = nullptr;
};

// The pointers in `token` and `extra` lead into the document, which may be gone once the parse has
// returned. Only `message` may be used after that.
struct ErrorInfo {
  Token token;
  std::string message;
  const char* extra;
};

bool containsNewLine(const char* begin, const char* end) {
  for (; begin < end; ++begin) {
    if (*begin == '\n' || *begin == '\r') return true;
  }
  return false;
}

// Puts the high bits into a lead byte and six bits into each byte that follows: 0x20AC gives E2 82
// AC. The surrogate arithmetic in decodeUnicodeCodePoint reaches at most 0x10FFFF, so the last
// branch covers its largest result.
void codePointToUTF8(unsigned cp, std::string& out) {
  if (cp <= 0x7F) {
    out.push_back(static_cast<char>(cp));
  } else if (cp <= 0x7FF) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp <= 0xFFFF) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

// The state of one parse, kept between parses so that the buffers retain their capacity.
// Impl::parse resets the cursor, errors, nodes and comment state. `scratch` and `quickName` are
// cleared or assigned where they are used. Because of this shared state, a Reader can do only one
// parse at a time.
struct Reader::Impl {
  const char* begin = nullptr;
  const char* end = nullptr;
  const char* current = nullptr;
  // The values being filled by the token reader, from the root down to the current one. Its size
  // is the nesting level, which tooDeep checks. The quick functions pass their target and level as
  // arguments instead.
  std::vector<Value*> nodes;
  std::vector<ErrorInfo> errors;
  // Where the value read last ended and which value it was. readComment uses the two to tell
  // whether a comment stands on the same line. They are set only while comments are collected.
  const char* lastValueEnd = nullptr;
  Value* lastValue = nullptr;
  // Comments waiting for the value that follows them, joined by newlines. readValue hands them
  // over, and what is left at the end goes to the root.
  std::string commentsBefore;
  std::string scratch;
  std::string quickName;
  bool collectComments = false;

  bool parse(const char* b, const char* e, Value& root, bool collect);

  Value& currentValue() { return *nodes.back(); }
  // Replaces the current value's content, keeping its comments, without copying `value`.
  void setCurrent(Value value) { currentValue().swap(value); }

  // Scalars are written straight into the current value: nearly always a member or element just inserted
  // as null, so there is nothing to release and no temporary to make, swap and drop.
  static Value& emptied(Value& target) {
    if (target.type_ != nullValue) target.release();
    return target;
  }

  // Examples: 200 becomes a byte, -1 and 256 become shorts, 40000 an int and 3000000000 a long.
  // Small values of 0 and above are unsigned bytes, negative ones start at short.
  static void setInteger(Value& value, int64_t v) {
    Value& target = emptied(value);
    // Zeroes the full width first, so the bytes that a narrower member does not cover hold no
    // remains of an earlier value.
    target.value_.long_ = 0;
    if (v >= 0 && v <= 255) {
      target.value_.byte_ = static_cast<uint8_t>(v);
      target.type_ = byteValue;
    } else if (v >= -32768 && v <= 32767) {
      target.value_.short_ = static_cast<int16_t>(v);
      target.type_ = shortValue;
    } else if (v >= INT32_MIN && v <= INT32_MAX) {
      target.value_.int_ = static_cast<int>(v);
      target.type_ = intValue;
    } else {
      target.value_.long_ = v;
      target.type_ = longValue;
    }
  }

  static void setDouble(Value& value, double v) {
    Value& target = emptied(value);
    target.value_.double_ = v;
    target.type_ = doubleValue;
  }

  static void setBool(Value& value, bool v) {
    Value& target = emptied(value);
    target.value_.long_ = 0;
    target.value_.bool_ = v;
    target.type_ = booleanValue;
  }

  static void setText(Value& value, const char* text, size_t length) {
    // The copy is made before the old content is released, so if the allocation throws, the target
    // still holds what it had.
    char* copy = valueAllocator()->duplicateStringValue(text, static_cast<unsigned>(length));
    Value& target = emptied(value);
    target.value_.string_ = copy;
    target.type_ = stringValue;
    target.allocated_ = true;
  }

  // A text without escapes is copied once, straight from the document.
  bool decodeStringValue(const Token& token, Value& target) {
    // The token includes its quotes: for "ab" the range is four characters long, `first` points to
    // the a and `length` is 2.
    const char* first = token.start + 1;
    const size_t length = static_cast<size_t>(token.end - 1 - first);
    if (std::memchr(first, '\\', length) == nullptr) {
      setText(target, first, length);
      return true;
    }
    // One text reused for every string: its capacity grows once, not once per value.
    scratch.clear();
    if (!decodeString(token, scratch)) return false;
    setText(target, scratch.data(), scratch.size());
    return true;
  }

  // The member `name` of `object`, inserted as null when absent. Members mostly come in key order: the end
  // is tried before searching. The key takes the copy of the name made here rather than copying it again.
  static Value& member(Value& object, const std::string& name) {
    Value::ObjectValues& map = *object.value_.map_;
    const Value::CZString probe(name.c_str(), Value::CZString::noDuplication);
    auto hint = map.end();
    // The last key is not below the name, so the name is either present or belongs further
    // forward. lower_bound answers both: an equal key returns the existing value, and otherwise
    // its position is the insertion hint. A repeated name thus reaches the same value again, and
    // {"a":1,"a":2} ends with 2.
    if (!map.empty() && !(map.rbegin()->first < probe)) {
      hint = map.lower_bound(probe);
      if (hint != map.end() && hint->first == probe) return hint->second;
    }
    // The key is first built as a mere borrower of `owned` and marked as its owner only after the
    // insertion. If the insertion throws, the catch block is therefore the one place that releases
    // the name.
    char* owned = valueAllocator()->makeMemberName(name.c_str());
    try {
      auto it = map.emplace_hint(hint, std::piecewise_construct,
                                 std::forward_as_tuple(owned, Value::CZString::noDuplication), std::forward_as_tuple());
      // Map keys are const, hence the cast.
      const_cast<Value::CZString&>(it->first).index_ = Value::CZString::duplicate;
      return it->second;
    } catch (...) {
      valueAllocator()->releaseMemberName(owned);
      throw;
    }
  }

  // Elements of an array being read arrive in index order: each goes to the end.
  static Value& appendElement(Value& array, ArrayIndex index) {
    Value::ObjectValues& map = *array.value_.map_;
    return map.emplace_hint(map.end(), std::piecewise_construct, std::forward_as_tuple(static_cast<int>(index)),
                            std::forward_as_tuple())
        ->second;
  }
  // A '\0' means the end of the text or a NUL byte within it. readToken treats both as the end of
  // the stream.
  char getNextChar() { return current == end ? '\0' : *current++; }

  void skipSpaces() {
    while (current != end && (*current == ' ' || *current == '\t' || *current == '\r' || *current == '\n')) {
      ++current;
    }
  }

  // Checks the rest of a literal whose first letter is already consumed. The cursor moves only on
  // a full match, and the length test comes first so that nothing beyond `end` is read.
  bool match(const char* pattern, int length) {
    if (end - current < length) return false;
    for (int i = 0; i < length; ++i) {
      if (current[i] != pattern[i]) return false;
    }
    current += length;
    return true;
  }

  // Starts behind the opening quote and stops behind the closing one. It only finds the end of the
  // string, and whether the escapes are valid is left to decodeString.
  bool readString() {
    while (current != end) {
      const char c = *current++;
      if (c == '"') return true;
      if (c == '\\' && current != end) ++current;
    }
    return false;
  }

  // Takes any run of characters that can occur in a number, without checking their order. What
  // they mean is settled in decodeNumber.
  void readNumber() {
    while (current != end) {
      const char c = *current;
      if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) break;
      ++current;
    }
  }

  // Called with the first slash already consumed. A block comment without its end fails, while a
  // line comment may also end with the document. The text of a line comment keeps the line break
  // that ended it.
  bool readComment() {
    const char* commentBegin = current - 1;
    const char c = getNextChar();
    bool ok = false;
    if (c == '*') {
      while (current != end) {
        const char d = getNextChar();
        if (d == '*' && current != end && *current == '/') break;
      }
      ok = getNextChar() == '/';
    } else if (c == '/') {
      while (current != end) {
        const char d = getNextChar();
        if (d == '\r' || d == '\n') break;
      }
      ok = true;
    }
    if (!ok) return false;
    if (collectComments) {
      CommentPlacement placement = commentBefore;
      // In "1, // one" no line break lies between the value and the comment, so the comment
      // belongs to the 1. A block comment that itself runs over several lines goes to the next
      // value instead. Line comments skip that second test because their text normally ends in a
      // line break.
      if (lastValueEnd && !containsNewLine(lastValueEnd, commentBegin)) {
        if (c != '*' || !containsNewLine(commentBegin, current)) placement = commentAfterOnSameLine;
      }
      const std::string text(commentBegin, current);
      if (placement == commentAfterOnSameLine) {
        lastValue->setComment(text, commentAfterOnSameLine);
      } else {
        if (!commentsBefore.empty()) commentsBefore.push_back('\n');
        commentsBefore += text;
      }
    }
    return true;
  }

  // Consumes at least one character unless the end is reached, so loops over tokens come to an end
  // even on garbage. Reading a comment token also files its text through readComment, when
  // comments are collected.
  Token readToken() {
    skipSpaces();
    Token token;
    token.start = current;
    const char c = getNextChar();
    bool ok = true;
    switch (c) {
      case '{': token.type = tokenObjectBegin; break;
      case '}': token.type = tokenObjectEnd; break;
      case '[': token.type = tokenArrayBegin; break;
      case ']': token.type = tokenArrayEnd; break;
      case '"':
        token.type = tokenString;
        ok = readString();
        break;
      case '/':
        token.type = tokenComment;
        ok = readComment();
        break;
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        token.type = tokenNumber;
        readNumber();
        break;
      case 't':
        token.type = tokenTrue;
        ok = match("rue", 3);
        break;
      case 'f':
        token.type = tokenFalse;
        ok = match("alse", 4);
        break;
      case 'n':
        token.type = tokenNull;
        ok = match("ull", 3);
        break;
      case ',': token.type = tokenArraySeparator; break;
      case ':': token.type = tokenMemberSeparator; break;
      case '\0': token.type = tokenEndOfStream; break;
      default: ok = false; break;
    }
    if (!ok) token.type = tokenError;
    token.end = current;
    return token;
  }

  Token readTokenSkippingComments() {
    Token token;
    do {
      token = readToken();
    } while (token.type == tokenComment);
    return token;
  }

  // Returns false so that callers can report and fail in one statement.
  bool addError(const std::string& message, const Token& token, const char* extra = nullptr) {
    errors.push_back(ErrorInfo{token, message, extra});
    return false;
  }

  // Skips to the closing token of the container that failed, or to the end. The caller has already
  // recorded the error, and the list is cut back to its length on entry. The result is false so
  // that the failure reaches the outer levels, which skip to their own ends in turn.
  bool recoverFromError(TokenType skipUntil) {
    const size_t errorCount = errors.size();
    for (;;) {
      const Token skip = readToken();
      if (skip.type == skipUntil || skip.type == tokenEndOfStream) break;
    }
    errors.resize(errorCount);
    return false;
  }

  // The order matters: recoverFromError keeps only the errors that are there when it starts.
  bool addErrorAndRecover(const std::string& message, const Token& token, TokenType skipUntil) {
    addError(message, token);
    return recoverFromError(skipUntil);
  }

  bool tooDeep(const Token& token, TokenType skipUntil) {
    // The root is in `nodes` already when it is checked, so a root container counts as level 1.
    // This is the same bound as `level > maxNestingDepth` in the quick functions, and the two must
    // stay in step.
    if (nodes.size() <= static_cast<size_t>(maxNestingDepth)) return false;
    addErrorAndRecover("Nesting deeper than " + std::to_string(maxNestingDepth) + " levels", token, skipUntil);
    return true;
  }

  bool readValue() {
    const Token token = readTokenSkippingComments();
    // The token just read has passed over any comments in front of the value, so they are complete
    // by now. They can be attached before the content is read because setCurrent leaves them in
    // place.
    if (collectComments && !commentsBefore.empty()) {
      currentValue().setComment(commentsBefore, commentBefore);
      commentsBefore.clear();
    }
    bool ok = true;
    switch (token.type) {
      case tokenObjectBegin: ok = readObject(token); break;
      case tokenArrayBegin: ok = readArray(token); break;
      case tokenNumber: ok = decodeNumber(token, currentValue()); break;
      case tokenString: ok = decodeStringValue(token, currentValue()); break;
      case tokenTrue: setBool(currentValue(), true); break;
      case tokenFalse: setBool(currentValue(), false); break;
      case tokenNull: emptied(currentValue()); break;
      default: ok = addError("Syntax error: value, object or array expected.", token); break;
    }
    // Set after the nested values have been read, so a comment behind "[1, 2]" goes to the array
    // and not to the 2.
    if (collectComments) {
      lastValueEnd = current;
      lastValue = &currentValue();
    }
    return ok;
  }

  // Expects the opening brace consumed and the object on top of `nodes`. It returns true with the
  // cursor behind the closing brace. After a failure in a member it adds no further error, as the
  // inner call has recorded one.
  bool readObject(const Token& begin) {
    if (tooDeep(begin, tokenObjectEnd)) return false;
    Value& object = currentValue();
    setCurrent(Value(objectValue));
    std::string name;
    for (;;) {
      const Token tokenName = readTokenSkippingComments();
      // Accepts {} as an empty object. In {"a":1,} the name still holds "a" when the brace comes,
      // so the comma before it is reported as an error.
      if (tokenName.type == tokenObjectEnd && name.empty()) return true;
      if (tokenName.type != tokenString) {
        return addErrorAndRecover("Missing '}' or object member name", tokenName, tokenObjectEnd);
      }
      name.clear();
      // decodeString has recorded the error, so only the skipping remains.
      if (!decodeString(tokenName, name)) return recoverFromError(tokenObjectEnd);
      const Token colon = readToken();
      if (colon.type != tokenMemberSeparator) {
        return addErrorAndRecover("Missing ':' after object member name", colon, tokenObjectEnd);
      }
      // The pointer stays good while deeper members are inserted, because adding to a map does not
      // move its other elements. `object` can be held across the loop for the same reason.
      nodes.push_back(&member(object, name));
      const bool ok = readValue();
      nodes.pop_back();
      if (!ok) return recoverFromError(tokenObjectEnd);
      const Token separator = readTokenSkippingComments();
      if (separator.type == tokenObjectEnd) return true;
      if (separator.type != tokenArraySeparator) {
        return addErrorAndRecover("Missing ',' or '}' in object declaration", separator, tokenObjectEnd);
      }
    }
  }

  // An empty array has to be recognised before the loop, since the loop adds an element before it
  // reads one.
  bool readArray(const Token& begin) {
    if (tooDeep(begin, tokenArrayEnd)) return false;
    Value& array = currentValue();
    setCurrent(Value(arrayValue));
    skipSpaces();
    if (current != end && *current == ']') {
      readToken();
      return true;
    }
    // After a comma a value must follow, so [1,] fails in readValue.
    for (ArrayIndex index = 0;; ++index) {
      nodes.push_back(&appendElement(array, index));
      const bool ok = readValue();
      nodes.pop_back();
      if (!ok) return recoverFromError(tokenArrayEnd);
      const Token separator = readTokenSkippingComments();
      if (separator.type == tokenArrayEnd) return true;
      if (separator.type != tokenArraySeparator) {
        return addErrorAndRecover("Missing ',' or ']' in array declaration", separator, tokenArrayEnd);
      }
    }
  }

  // The common document (no comments, no errors) is read without tokens, straight into the values. Anything
  // else (a comment, a syntax error, nesting beyond the bound, a NUL byte) gives up, and the document is read
  // again from the start by the token reader, which yields the same values and reports what it finds.
  bool quickValue(Value& target, size_t level) {
    // A failure may leave `target` partly filled. That is no obstacle to the second reading, which
    // replaces the content of a value when it reads a container or scalar into it.
    skipSpaces();
    if (current == end) return false;
    const char* start = current;
    switch (*current) {
      case '{': return quickObject(target, level);
      case '[': return quickArray(target, level);
      case '"': {
        ++current;
        if (!readString()) return false;
        return decodeStringValue(Token{tokenString, start, current}, target);
      }
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        ++current;
        readNumber();
        return decodeNumber(Token{tokenNumber, start, current}, target);
      case 't':
        ++current;
        if (!match("rue", 3)) return false;
        setBool(target, true);
        return true;
      case 'f':
        ++current;
        if (!match("alse", 4)) return false;
        setBool(target, false);
        return true;
      case 'n':
        ++current;
        if (!match("ull", 3)) return false;
        emptied(target);
        return true;
      default: return false;
    }
  }

  bool quickObject(Value& target, size_t level) {
    if (level > static_cast<size_t>(maxNestingDepth)) return false;
    ++current;
    {
      // The inner scope destroys the old content before any member is read. A name that occurs
      // twice with objects therefore ends with the second object alone, not with a mixture of
      // both.
      Value object(objectValue);
      target.swap(object);
    }
    skipSpaces();
    if (current != end && *current == '}') {
      ++current;
      return true;
    }
    for (;;) {
      if (current == end || *current != '"') return false;
      const char* start = ++current;
      // Names rarely hold escapes: one pass finds the closing quote, the name is copied in one piece.
      while (current != end && *current != '"' && *current != '\\') ++current;
      if (current == end) return false;
      if (*current == '"') {
        quickName.assign(start, static_cast<size_t>(current - start));
        ++current;
      } else {
        // `current` stands on the first backslash, so readString carries on from there to the
        // closing quote. The token below starts one character before the name to include the
        // opening quote, as decodeString expects.
        if (!readString()) return false;
        quickName.clear();
        if (!decodeString(Token{tokenString, start - 1, current}, quickName)) return false;
      }
      skipSpaces();
      if (current == end || *current != ':') return false;
      ++current;
      // member has finished with `quickName` before quickValue starts, so nested objects may
      // overwrite this shared buffer.
      if (!quickValue(member(target, quickName), level + 1)) return false;
      skipSpaces();
      if (current == end) return false;
      const char c = *current++;
      if (c == '}') return true;
      if (c != ',') return false;
      // The loop then demands a quote, so a comma before the closing brace makes the quick way
      // give up.
      skipSpaces();
    }
  }

  bool quickArray(Value& target, size_t level) {
    if (level > static_cast<size_t>(maxNestingDepth)) return false;
    ++current;
    {
      Value array(arrayValue);
      target.swap(array);
    }
    skipSpaces();
    if (current != end && *current == ']') {
      ++current;
      return true;
    }
    for (ArrayIndex index = 0;; ++index) {
      if (!quickValue(appendElement(target, index), level + 1)) return false;
      skipSpaces();
      if (current == end) return false;
      const char c = *current++;
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  // Integers take the smallest kind that holds them, over the whole signed 64-bit range; beyond it, and
  // with a fraction or an exponent, the number is a double.
  bool decodeNumber(const Token& token, Value& target) {
    const char* p = token.start;
    const bool negative = p != token.end && *p == '-';
    if (negative) ++p;
    // The negative side reaches one further: 2^63 against 2^63 - 1.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t value = 0;
    for (; p != token.end; ++p) {
      const char c = *p;
      if (c < '0' || c > '9') {
        if (c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') return decodeDouble(token, target);
        return addError("'" + std::string(token.start, token.end) + "' is not a number.", token);
      }
      // The test is turned round so that the multiplication below cannot overflow. With
      // 922337203685477580 read so far, a last digit 7 gives (limit - 7) / 10 = 922337203685477580
      // and fits. A digit 8 gives 922337203685477579, so the number becomes a double, unless it is
      // negative, where 8 still fits.
      const unsigned digit = static_cast<unsigned>(c - '0');
      // Beyond the 64-bit range the number is a double, whatever follows.
      if (value > (limit - digit) / 10) return decodeDouble(token, target);
      value = value * 10 + digit;
    }
    // Negating while unsigned avoids overflow for the lowest value: 0 - 2^63 is 2^63 again in 64
    // bits, and the cast makes it INT64_MIN.
    setInteger(target, negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value));
    return true;
  }

  // A number out of range is no error: parseDouble still succeeds, so 1e999 is stored as infinity
  // and 1e-999 as zero.
  bool decodeDouble(const Token& token, Value& target) {
    double value = 0;
    if (!parseDouble(token.start, token.end, value)) {
      return addError("'" + std::string(token.start, token.end) + "' is not a number.", token);
    }
    setDouble(target, value);
    return true;
  }

  bool decodeString(const Token& token, std::string& decoded) {
    decoded.reserve(static_cast<size_t>(token.end - token.start));
    const char* p = token.start + 1;  // after the opening quote
    const char* stop = token.end - 1;  // the closing quote
    while (p != stop) {
      const char* run = p;
      while (p != stop && *p != '\\') ++p;
      decoded.append(run, static_cast<size_t>(p - run));
      if (p == stop) break;
      ++p;  // the backslash
      if (p == stop) return addError("Empty escape sequence in string", token, p);
      const char escape = *p++;
      switch (escape) {
        case '"': decoded.push_back('"'); break;
        case '/': decoded.push_back('/'); break;
        case '\\': decoded.push_back('\\'); break;
        case 'b': decoded.push_back('\b'); break;
        case 'f': decoded.push_back('\f'); break;
        case 'n': decoded.push_back('\n'); break;
        case 'r': decoded.push_back('\r'); break;
        case 't': decoded.push_back('\t'); break;
        case 'u': {
          unsigned codePoint = 0;
          if (!decodeUnicodeCodePoint(token, p, stop, codePoint)) return false;
          codePointToUTF8(codePoint, decoded);
          break;
        }
        default: return addError("Bad escape sequence in string", token, p);
      }
    }
    return true;
  }

  bool decodeUnicodeCodePoint(const Token& token, const char*& p, const char* stop, unsigned& codePoint) {
    if (!decodeUnicodeEscapeSequence(token, p, stop, codePoint)) return false;
    if (codePoint < 0xD800 || codePoint > 0xDBFF) return true;
    // Six characters are the backslash, the u and four digits, so the two reads below stay before
    // `stop`.
    if (stop - p < 6) {
      return addError("additional six characters expected to parse unicode surrogate pair.", token, p);
    }
    if (p[0] != '\\' || p[1] != 'u') {
      return addError("expecting another \\u token to begin the second half of a unicode surrogate pair",
                      token, p);
    }
    p += 2;
    unsigned second = 0;
    if (!decodeUnicodeEscapeSequence(token, p, stop, second)) return false;
    codePoint = 0x10000 + ((codePoint & 0x3FF) << 10) + (second & 0x3FF);
    return true;
  }

  // Each digit shifts the earlier ones up by four bits: 20ac grows through 0x2, 0x20 and 0x20A to
  // 0x20AC. Both letter cases are accepted.
  bool decodeUnicodeEscapeSequence(const Token& token, const char*& p, const char* stop, unsigned& unicode) {
    if (stop - p < 4) {
      return addError("Bad unicode escape sequence in string: four digits expected.", token, p);
    }
    unicode = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p++;
      unicode <<= 4;
      if (c >= '0' && c <= '9') {
        unicode += static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        unicode += static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        unicode += static_cast<unsigned>(c - 'A' + 10);
      } else {
        return addError("Bad unicode escape sequence in string: hexadecimal digit expected.", token, p);
      }
    }
    return true;
  }
};

bool Reader::Impl::parse(const char* b, const char* e, Value& root, bool collect) {
  collectComments = collect;
  begin = b;
  end = e;
  current = b;
  lastValueEnd = nullptr;
  lastValue = nullptr;
  commentsBefore.clear();
  errors.clear();
  nodes.clear();
  // The root is level 1 here, matching the single entry in `nodes` with which the token reader
  // starts.
  if (quickValue(root, 1)) {
    // What follows the value is not read, unless it is a comment to keep.
    skipSpaces();
    if (current == end || *current != '/' || !collectComments) return true;
  }
  current = b;
  // The shared decoders may have recorded an error during the quick attempt. The second reading
  // meets the same fault and would report it twice.
  errors.clear();
  nodes.push_back(&root);
  const bool ok = readValue();
  // Read only for its side effect: comments behind the root value are collected. What kind of
  // token follows makes no difference to the result.
  readTokenSkippingComments();
  if (collectComments && !commentsBefore.empty()) root.setComment(commentsBefore, commentAfter);
  nodes.clear();
  return ok;
}

Reader::Reader() : impl_(new Impl) {}
// The deletion has to stand in this file, where Impl is a complete type.
Reader::~Reader() { delete impl_; }

bool Reader::parse(const std::string& document, Value& root, bool collectComments) {
  // Read in place: errors keep their texts only, so nothing needs the document after the parse.
  const char* b = document.data();
  return parse(b, b + document.size(), root, collectComments);
}

bool Reader::parse(std::istream& is, Value& root, bool collectComments) {
  std::string document;
  // The byte 0xFF does not occur in UTF-8, so with it as the delimiter getline reads such a stream
  // to its end, line breaks included.
  std::getline(is, document, static_cast<char>(0xFF));
  return parse(document, root, collectComments);
}

bool Reader::parse(const char* begin, const char* end, Value& root, bool collectComments) {
  // With either switch off comments are still skipped over, but not stored in the values.
  const bool ok = impl_->parse(begin, end, root, allowComments && collectComments);
  // Checked only after a successful parse, so it adds no second message to a syntax error. The
  // root keeps the scalar that was read although the result is false.
  if (ok && strictRoot && root.type() != arrayValue && root.type() != objectValue) {
    impl_->addError("A valid JSON document must be either an array or an object value.", Token());
    return false;
  }
  return ok;
}

// Empty after a successful parse. A failed one leaves a single message, since the levels around
// the first error only skip ahead.
std::vector<std::string> Reader::errorMessages() const {
  std::vector<std::string> messages;
  messages.reserve(impl_->errors.size());
  for (const ErrorInfo& error : impl_->errors) messages.push_back(error.message);
  return messages;
}

}  // namespace Json
