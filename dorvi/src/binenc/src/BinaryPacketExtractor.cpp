/*
 * Decodes a packet body, held as a list of byte segments, into scalars, texts, variants, vectors
 * and records. prepare() has to run first: it totals the unread bytes and sets a cursor on the
 * first segment, which the extract methods then move forward. They ignore the member index, so
 * values come back right only when asked for in the order they were stored. Scalars are copied
 * through read(); texts and vectors first pass their count through readCount(), which weighs it
 * against the bytes left. Text conversion uses a scratch buffer shared by all extractors on the
 * thread.
 */
#include "BinaryPacketExtractor.h"

#include <algorithm>

#include "AnyString.h"
#include "BinaryInternalException.h"
#include "BinaryPacket.h"
#include "common/TextConversion.h"
#include "DORVI/IRecord.h"

namespace BinaryEncoding {

// Only references are kept. The cursor points into memory listed in `segments`, so a changed list
// needs a new prepare() before the next read.
PacketExtractor::PacketExtractor(Packet& packet, std::vector<Segment>& segments)
    : packet_(packet), segments_(segments) {}

// Keeps a pointer to `text`, which must therefore outlive the reading. With no segments both
// cursor ends are null, so the first read of a value finds zero bytes and raises the exhausted
// error.
void PacketExtractor::prepare(const TextSettings& text) {
  if (!text.narrowKnown) throw InternalException("Unable to initialize charset converter");
  if (!text.wideKnown) throw InternalException("Unable to initialize wcharset converter");
  text_ = &text;
  left_ = 0;
  for (const Segment& s : segments_) left_ += s.length;
  if (segments_.empty()) {
    pos_ = end_ = nullptr;
  } else {
    moveToSegment(0);
  }
}

DORVI::IPacket* PacketExtractor::getPacket() { return &packet_; }

// An index past the last segment is allowed and leaves an empty cursor; that is the normal state
// once the whole body has been read.
void PacketExtractor::moveToSegment(size_t index) {
  index_ = index;
  if (index < segments_.size()) {
    pos_ = segments_[index].data;
    end_ = pos_ + segments_[index].length;
  } else {
    pos_ = end_ = nullptr;
  }
}

void PacketExtractor::exhausted() { throw InternalException("packet buffer exhausted"); }

// Copies a value that reaches or crosses the end of the current segment. With 3 bytes here and 8
// wanted, it copies 3, moves on and takes 5 from the next; empty segments are passed over. Landing
// exactly on the end moves on at once. When the last segment is too short it throws without
// copying that segment's bytes, though pieces from earlier segments are already in the target.
void PacketExtractor::readSplit(unsigned char* bytes, size_t n) {
  for (;;) {
    const size_t here = static_cast<size_t>(end_ - pos_);
    if (here >= n) {
      if (n) std::memcpy(bytes, pos_, n);
      pos_ += n;
      left_ -= n;
      if (pos_ == end_) moveToSegment(index_ + 1);
      return;
    }
    if (index_ + 1 >= segments_.size()) exhausted();
    if (here) std::memcpy(bytes, pos_, here);
    bytes += here;
    n -= here;
    left_ -= here;
    moveToSegment(index_ + 1);
  }
}

// Copies the value's bytes as they lie, so the position needs no alignment, and the body must use
// this machine's byte order.
template <class T>
T PacketExtractor::readScalar() {
  T value;
  read(&value, sizeof value);
  return value;
}

// The count's own 8 bytes are already off left_ when it is checked. Dividing rather than
// multiplying keeps a huge count from overflowing: a count of 2 at width 4 with 5 bytes left gives
// 5 / 4 = 1, and 2 is refused.
size_t PacketExtractor::readCount(size_t minWidth) {
  const uint64_t count = readScalar<uint64_t>();
  // Checked before anything is sized for it: a count the rest of the body cannot hold is a short body.
  if (minWidth != 0 && count > left_ / minWidth) exhausted();
  if (minWidth == 0 && count > left_) exhausted();
  return static_cast<size_t>(count);
}

void PacketExtractor::readUtf8(std::string& utf8) {
  const size_t n = readCount(1);
  utf8.resize(n);
  if (n) read(&utf8[0], n);
}

namespace {

// One buffer per thread for texts on their way to conversion.
std::string& readScratch() {
  static thread_local std::string s;
  return s;
}

bool isAscii(const std::string& s) { return isAsciiText(s.data(), s.size()); }

}  // namespace

void PacketExtractor::readNarrow(std::string& text) {
  // For an ASCII-compatible character set the bytes are read straight into `text`, and plain ASCII
  // is then finished. Otherwise the swap hands the UTF-8 bytes to the scratch buffer without
  // copying them. Other character sets convert every text, even plain ASCII.
  if (text_->asciiCompatible) {
    readUtf8(text);
    if (isAscii(text)) return;
    readScratch().swap(text);
  } else {
    readUtf8(readScratch());
  }
  // The converter stays open after its first use, so later texts skip this step.
  if (!narrow_.isOpen() && !narrow_.open("UTF8", text_->charSet)) {
    throw InternalException("Unable to initialize charset converter");
  }
  // After the swap `text` holds whatever the scratch buffer had before, so it is emptied ahead of
  // the conversion.
  text.clear();
  narrow_.convert(readScratch(), text);
}

void PacketExtractor::readWide(std::wstring& text) {
  std::string& utf8 = readScratch();
  readUtf8(utf8);
  // ASCII bytes have the same values as wide characters, so widening them one by one replaces a
  // conversion.
  if (isAscii(utf8)) {
    text.assign(utf8.begin(), utf8.end());
    return;
  }
  text = Common::utf8ToWide(utf8);
}

template <class Vector>
void PacketExtractor::readBlock(Vector& v) {
  using E = typename Vector::value_type;
  const size_t n = readCount(sizeof(E));
  v.resize(n);
  if (n) read(v.data(), n * sizeof(E));
}

// Bytes are appended piece by piece when the target must grow, rather than zero-filled first and then
// overwritten: a fresh record's vector costs one pass over the bytes, not two.
void PacketExtractor::readBytes(std::vector<unsigned char>& v) {
  const size_t n = readCount(1);
  // The target is already long enough: it is cut to n and overwritten in place, with no new
  // memory.
  if (n <= v.size()) {
    v.resize(n);
    if (n) read(v.data(), n);
    return;
  }
  // Clearing before reserving keeps a reallocation from moving old bytes that are about to be
  // dropped.
  v.clear();
  v.reserve(n);
  for (size_t left = n; left > 0;) {
    const size_t here = std::min(left, static_cast<size_t>(end_ - pos_));
    if (here == 0) {
      if (index_ + 1 >= segments_.size()) exhausted();
      moveToSegment(index_ + 1);
      continue;
    }
    v.insert(v.end(), pos_, pos_ + here);
    pos_ += here;
    left_ -= here;
    left -= here;
    if (pos_ == end_) moveToSegment(index_ + 1);
  }
}

template <class Any>
void PacketExtractor::readAny(Any& value, int depth) {
  using String = typename AnyString<Any>::type;
  const uint8_t tag = readScalar<uint8_t>();
  // Sets the variant up for the tag's type and throws on a bad tag, before any content is read.
  // The switch therefore needs no default. Odd tags hold the vector form of the even tag just
  // below them: 16 is one int, 17 a vector of them.
  value.init(tag);
  switch (tag) {
    case 0: return;
    case 1: {
      // Only vectors of variants nest, so only they are checked. Depths 0 to 63 pass, which allows
      // 64 vectors inside one another, and the 65th is refused.
      if (depth >= kMaxAnyDepth) throw InternalException("variant nesting too deep");
      auto& v = *value.template held<std::vector<Any>>();
      v.resize(readCount(1));
      for (Any& e : v) readAny(e, depth + 1);
      return;
    }
    case 4: *value.template held<bool>() = readScalar<uint8_t>() != 0; return;
    case 5: {
      auto& v = *value.template held<std::vector<bool>>();
      // A std::vector<bool> has no plain array of elements to copy into, so the flags are read one
      // by one.
      v.resize(readCount(1));
      for (size_t i = 0; i < v.size(); ++i) v[i] = readScalar<uint8_t>() != 0;
      return;
    }
    case 8: *value.template held<unsigned char>() = readScalar<unsigned char>(); return;
    case 9: readBytes(*value.template held<std::vector<unsigned char>>()); return;
    case 12: *value.template held<short>() = readScalar<short>(); return;
    case 13: readBlock(*value.template held<std::vector<short>>()); return;
    case 16: *value.template held<int>() = readScalar<int>(); return;
    case 17: readBlock(*value.template held<std::vector<int>>()); return;
    case 20: *value.template held<int64_t>() = readScalar<int64_t>(); return;
    case 21: readBlock(*value.template held<std::vector<int64_t>>()); return;
    case 24: *value.template held<float>() = readScalar<float>(); return;
    case 25: readBlock(*value.template held<std::vector<float>>()); return;
    case 28: *value.template held<double>() = readScalar<double>(); return;
    case 29: readBlock(*value.template held<std::vector<double>>()); return;
    case 32: readText(*value.template held<String>()); return;
    case 33: {
      auto& v = *value.template held<std::vector<String>>();
      // A text takes at least the 8 bytes of its own length, even when empty, hence the width of
      // 8.
      v.resize(readCount(8));
      for (String& s : v) readText(s);
      return;
    }
  }
}

void PacketExtractor::extractWString(const int&, std::wstring& value) { readWide(value); }
void PacketExtractor::extractString(const int&, std::string& value) { readNarrow(value); }
// The byte is kept as found: any non-zero byte reads as true.
void PacketExtractor::extractBool(const int&, bool& value) { value = readScalar<uint8_t>() != 0; }
void PacketExtractor::extractByte(const int&, unsigned char& value) { value = readScalar<unsigned char>(); }
void PacketExtractor::extractShort(const int&, short& value) { value = readScalar<short>(); }
void PacketExtractor::extractInt(const int&, int& value) { value = readScalar<int>(); }
void PacketExtractor::extractLong(const int&, int64_t& value) { value = readScalar<int64_t>(); }
void PacketExtractor::extractFloat(const int&, float& value) { value = readScalar<float>(); }
void PacketExtractor::extractDouble(const int&, double& value) { value = readScalar<double>(); }
void PacketExtractor::extractRecord(const int&, DORVI::IRecord& value) { value.load(*this); }
void PacketExtractor::extractAnyW(const int&, DORVI::AnyW& value) { readAny(value, 0); }
void PacketExtractor::extractAnyA(const int&, DORVI::AnyA& value) { readAny(value, 0); }

void PacketExtractor::extractWStringVector(const int&, std::vector<std::wstring>& value) {
  value.resize(readCount(8));
  for (std::wstring& s : value) readWide(s);
}

void PacketExtractor::extractStringVector(const int&, std::vector<std::string>& value) {
  value.resize(readCount(8));
  for (std::string& s : value) readNarrow(s);
}

void PacketExtractor::extractBoolVector(const int&, std::vector<bool>& value) {
  value.resize(readCount(1));
  for (size_t i = 0; i < value.size(); ++i) value[i] = readScalar<uint8_t>() != 0;
}

void PacketExtractor::extractByteVector(const int&, std::vector<unsigned char>& value) { readBytes(value); }

void PacketExtractor::extractByteVectorParts(const int&, const ByteSize& sized, const ByteParts& take) {
  const size_t size = readCount(1);
  // Called once before any part, also for an empty vector, which then gets no part at all.
  sized(size);
  for (size_t left = size; left > 0;) {
    const size_t here = std::min(left, static_cast<size_t>(end_ - pos_));
    if (here == 0) {
      if (index_ + 1 >= segments_.size()) exhausted();
      moveToSegment(index_ + 1);
      continue;
    }
    // The cursor moves past the part before the callback runs, so the reader's state is already
    // consistent if `take` throws. `from` still points into the segment, as moving on changes only
    // the cursor.
    const unsigned char* from = pos_;
    pos_ += here;
    left_ -= here;
    left -= here;
    if (pos_ == end_) moveToSegment(index_ + 1);
    take(from, here);
  }
}
void PacketExtractor::extractShortVector(const int&, std::vector<short>& value) { readBlock(value); }
void PacketExtractor::extractIntVector(const int&, std::vector<int>& value) { readBlock(value); }
void PacketExtractor::extractLongVector(const int&, std::vector<int64_t>& value) { readBlock(value); }
void PacketExtractor::extractFloatVector(const int&, std::vector<float>& value) { readBlock(value); }
void PacketExtractor::extractDoubleVector(const int&, std::vector<double>& value) { readBlock(value); }

void PacketExtractor::extractAnyWVector(const int&, std::vector<DORVI::AnyW>& value) {
  value.resize(readCount(1));
  // Nesting is counted afresh for each element.
  for (DORVI::AnyW& a : value) readAny(a, 0);
}

void PacketExtractor::extractAnyAVector(const int&, std::vector<DORVI::AnyA>& value) {
  value.resize(readCount(1));
  for (DORVI::AnyA& a : value) readAny(a, 0);
}

// Each element is taken to carry at least one byte, so a count cannot make the caller size a vector
// beyond what the body can justify.
void PacketExtractor::beginRecordVector(const int&, size_t& count) { count = readCount(1); }
void PacketExtractor::extractRecordElement(DORVI::IRecord& value) { value.load(*this); }

}  // namespace BinaryEncoding
