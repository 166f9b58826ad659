#include "BinaryPacketInserter.h"

#include <algorithm>

#include "AnyString.h"
#include "BinaryInternalException.h"
#include "BinaryPacket.h"
#include "DORVI/IRecord.h"
#include "common/TextConversion.h"

namespace BinaryEncoding {

namespace {

uint32_t longestRun(uint32_t bufferSize) {
  if (bufferSize >= Packet::kDirectBytes) return 0;
  return static_cast<uint32_t>((Packet::kDirectBytes + bufferSize - 1) / bufferSize);
}

}  // namespace

PacketInserter::PacketInserter(Packet& packet, ByteBufferPool& pool, std::vector<Segment>& segments)
    : packet_(packet), pool_(pool), runBuffers_(longestRun(pool.bufferSize())), segments_(segments) {}

void PacketInserter::prepare(const TextSettings& text) {
  if (!text.narrowKnown) throw InternalException("Unable to initialize charset converter");
  if (!text.wideKnown) throw InternalException("Unable to initialize wcharset converter");
  text_ = &text;
}

namespace {

// One buffer per thread for converted texts, so a text costs no allocation once it has grown.
std::string& writeScratch() {
  static thread_local std::string s;
  return s;
}

template <class Char>
bool isAscii(const Char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (static_cast<std::make_unsigned_t<Char>>(p[i]) >= 0x80) return false;
  }
  return true;
}

}  // namespace

DORVI::IPacket* PacketInserter::getPacket() { return &packet_; }

void PacketInserter::start(unsigned char* first) {
  if (first == nullptr) return nextBuffer();
  appendSegment(segments_, first, pool_.bufferSize());
  start_ = pos_ = first;
  end_ = start_ + pool_.bufferSize();
}

void PacketInserter::nextBuffer() {
  if (!segments_.empty()) segments_.back().length = usedInCurrent();
  pool_.take(segments_);
  start_ = pos_ = segments_.back().data;
  end_ = start_ + segments_.back().length;
}

// A packet of several buffers is copied together when it leaves (Packet::commit), so a long value would be
// copied twice. Instead, a long value that overflows the packet's first buffer takes a run that holds the
// bytes written so far (moved to its front, after the headroom for the frame header), the value and the
// rest of the run's last buffer: the packet is then one piece of memory, written once and sent from where
// it was written. A value too long for the longest run goes on in further runs while a whole one is left
// (sent from their own memory, as the longest run is long enough for that), then in buffers.
// A value that reaches the end of the buffer exactly also moves on to a fresh buffer, which may stay
// empty and is then sent with length 0.
template <class Put>
void PacketInserter::writeSplit(size_t n, const unsigned char* source, Put&& put) {
  if (runBuffers_ != 0 && n >= kRunMinBytes && segments_.size() == 1 && segments_[0].buffers == 1 &&
      n >= usedInCurrent()) {
    moveToRun(source, n);
  }
  const size_t longest = static_cast<size_t>(runBuffers_) * pool_.bufferSize();
  for (size_t done = 0;;) {
    const size_t room = static_cast<size_t>(end_ - pos_);
    if (room > n) {
      put(pos_, n);
      pos_ += n;
      return;
    }
    if (room != 0) put(pos_, room);
    pos_ += room;
    done += room;
    n -= room;
    if (runBuffers_ != 0 && n >= longest) {
      nextRun(source == nullptr ? nullptr : source + done);
    } else {
      nextBuffer();
    }
    if (n == 0) return;
  }
}

void PacketInserter::writeSplit(const unsigned char* bytes, size_t n) {
  writeSplit(n, bytes, [&bytes](unsigned char* to, size_t count) {
    std::memcpy(to, bytes, count);
    bytes += count;
  });
}

namespace {

// Where in a run to start so that the bytes copied to `at` bytes into it sit where `source` does in a cache
// line: such a copy runs at full speed, and it never meets the slow case of "rep movsb" on processors where a
// destination a few bytes past its source (modulo 4096) makes a long copy over ten times slower. Without a
// source (bytes that come from a file) the bytes at `at` start a cache line.
unsigned char* shifted(unsigned char* run, size_t at, const unsigned char* source) {
  const uintptr_t shift =
      (reinterpret_cast<uintptr_t>(source) - reinterpret_cast<uintptr_t>(run) - at) & (ByteBufferPool::kRunShift - 1);
  return run + shift;
}

}  // namespace

void PacketInserter::moveToRun(const unsigned char* bytes, size_t n) {
  const uint32_t size = pool_.bufferSize();
  const uint32_t used = usedInCurrent();
  const uint32_t buffers =
      static_cast<uint32_t>(std::min<size_t>((used + n) / size + 1, static_cast<size_t>(runBuffers_)));
  unsigned char* run = shifted(pool_.takeRun(buffers), used, bytes);
  std::memcpy(run, start_, used);
  unsigned char* first = segments_[0].data;
  Segment& s = segments_[0];
  s.data = run;
  s.length = size * buffers;
  s.buffers = buffers;
  start_ = run;
  pos_ = run + used;
  end_ = run + static_cast<size_t>(size) * buffers;
  pool_.giveBackOne(first);
}

void PacketInserter::nextRun(const unsigned char* bytes) {
  segments_.back().length = usedInCurrent();
  const uint32_t length = pool_.bufferSize() * runBuffers_;
  segments_.reserve(segments_.size() + 1);  // the run is never taken without a place in the list
  unsigned char* run = shifted(pool_.takeRun(runBuffers_), 0, bytes);
  appendSegment(segments_, run, length, runBuffers_);
  start_ = pos_ = run;
  end_ = run + length;
}

template <class T>
void PacketInserter::writeScalar(T value) {
  static_assert(std::is_arithmetic<T>::value, "scalars only");
  // The wire is little-endian, as is every target this builds for.
  write(&value, sizeof value);
}

void PacketInserter::writeUtf8(const std::string& utf8) {
  writeCount(utf8.size());
  if (!utf8.empty()) write(utf8.data(), utf8.size());
}

void PacketInserter::writeNarrow(const std::string& text) {
  if (text_->asciiCompatible && isAsciiText(text.data(), text.size())) {
    writeUtf8(text);
    return;
  }
  if (!narrow_.isOpen() && !narrow_.open(text_->charSet, "UTF8")) {
    throw InternalException("Unable to initialize charset converter");
  }
  std::string& utf8 = writeScratch();
  narrow_.convert(text, utf8);
  writeUtf8(utf8);
}

void PacketInserter::writeWide(const std::wstring& text) {
  std::string& utf8 = writeScratch();
  if (isAscii(text.data(), text.size())) {
    utf8.assign(text.begin(), text.end());
  } else {
    utf8 = Common::wideToUtf8(text);
  }
  writeUtf8(utf8);
}

template <class Vector>
void PacketInserter::writeBlock(const Vector& v) {
  writeCount(v.size());
  if (!v.empty()) write(v.data(), v.size() * sizeof(typename Vector::value_type));
}

template <class Any>
void PacketInserter::writeAny(const Any& value) {
  const uint8_t tag = value.type();
  writeScalar<uint8_t>(tag);
  switch (tag) {
    case 0: return;
    case 1: {
      const auto& v = *value.template held<std::vector<Any>>();
      writeCount(v.size());
      for (const Any& e : v) writeAny(e);
      return;
    }
    case 4: writeScalar<uint8_t>(*value.template held<bool>() ? 1 : 0); return;
    case 5: {
      const auto& v = *value.template held<std::vector<bool>>();
      writeCount(v.size());
      for (bool b : v) writeScalar<uint8_t>(b ? 1 : 0);
      return;
    }
    case 8: writeScalar(*value.template held<unsigned char>()); return;
    case 9: writeBlock(*value.template held<std::vector<unsigned char>>()); return;
    case 12: writeScalar(*value.template held<short>()); return;
    case 13: writeBlock(*value.template held<std::vector<short>>()); return;
    case 16: writeScalar(*value.template held<int>()); return;
    case 17: writeBlock(*value.template held<std::vector<int>>()); return;
    case 20: writeScalar(*value.template held<int64_t>()); return;
    case 21: writeBlock(*value.template held<std::vector<int64_t>>()); return;
    case 24: writeScalar(*value.template held<float>()); return;
    case 25: writeBlock(*value.template held<std::vector<float>>()); return;
    case 28: writeScalar(*value.template held<double>()); return;
    case 29: writeBlock(*value.template held<std::vector<double>>()); return;
    case 32: writeText(*value.template held<typename AnyString<Any>::type>()); return;
    case 33: {
      const auto& v = *value.template held<std::vector<typename AnyString<Any>::type>>();
      writeCount(v.size());
      for (const auto& e : v) writeText(e);
      return;
    }
  }
}

void PacketInserter::insertWString(const int&, const std::wstring& value) { writeWide(value); }
void PacketInserter::insertString(const int&, const std::string& value) { writeNarrow(value); }
void PacketInserter::insertBool(const int&, const bool& value) { writeScalar<uint8_t>(value ? 1 : 0); }
void PacketInserter::insertByte(const int&, const unsigned char& value) { writeScalar(value); }
void PacketInserter::insertShort(const int&, const short& value) { writeScalar(value); }
void PacketInserter::insertInt(const int&, const int& value) { writeScalar(value); }
void PacketInserter::insertLong(const int&, const int64_t& value) { writeScalar(value); }
void PacketInserter::insertFloat(const int&, const float& value) { writeScalar(value); }
void PacketInserter::insertDouble(const int&, const double& value) { writeScalar(value); }
void PacketInserter::insertRecord(const int&, const DORVI::IRecord& value) { value.store(*this); }

void PacketInserter::insertAnyW(const int&, const DORVI::AnyW& value) { writeAny(value); }
void PacketInserter::insertAnyA(const int&, const DORVI::AnyA& value) { writeAny(value); }

void PacketInserter::insertWStringVector(const int&, const std::vector<std::wstring>& value) {
  writeCount(value.size());
  for (const std::wstring& s : value) writeWide(s);
}

void PacketInserter::insertStringVector(const int&, const std::vector<std::string>& value) {
  writeCount(value.size());
  for (const std::string& s : value) writeNarrow(s);
}

void PacketInserter::insertBoolVector(const int&, const std::vector<bool>& value) {
  writeCount(value.size());
  for (bool b : value) writeScalar<uint8_t>(b ? 1 : 0);
}

void PacketInserter::insertByteVector(const int&, const std::vector<unsigned char>& value) { writeBlock(value); }

void PacketInserter::insertFilledByteVector(const int&, size_t size, const ByteFill& fill, const void* source) {
  writeCount(size);
  if (size == 0) return;
  if (static_cast<size_t>(end_ - pos_) > size) {
    fill(pos_, size);
    pos_ += size;
    return;
  }
  writeSplit(size, static_cast<const unsigned char*>(source), fill);
}
void PacketInserter::insertShortVector(const int&, const std::vector<short>& value) { writeBlock(value); }
void PacketInserter::insertIntVector(const int&, const std::vector<int>& value) { writeBlock(value); }
void PacketInserter::insertLongVector(const int&, const std::vector<int64_t>& value) { writeBlock(value); }
void PacketInserter::insertFloatVector(const int&, const std::vector<float>& value) { writeBlock(value); }
void PacketInserter::insertDoubleVector(const int&, const std::vector<double>& value) { writeBlock(value); }

void PacketInserter::insertAnyWVector(const int&, const std::vector<DORVI::AnyW>& value) {
  writeCount(value.size());
  for (const DORVI::AnyW& a : value) writeAny(a);
}

void PacketInserter::insertAnyAVector(const int&, const std::vector<DORVI::AnyA>& value) {
  writeCount(value.size());
  for (const DORVI::AnyA& a : value) writeAny(a);
}

void PacketInserter::beginRecordVector(const int&, const size_t& count) { writeCount(count); }
void PacketInserter::insertRecordElement(const DORVI::IRecord& value) { value.store(*this); }

}  // namespace BinaryEncoding
