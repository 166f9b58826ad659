#include "ByteBufferPool.h"

namespace BinaryEncoding {

ByteBufferPool::ByteBufferPool(uint32_t bufferSize) : bufferSize_(bufferSize) {}

void ByteBufferPool::take(size_t count, std::vector<Segment>& segments) {
  Common::AutoLock guard(lock_);
  for (; count > 0 && !free_.empty(); --count) {
    segments.push_back(free_.back());
    free_.pop_back();
  }
  for (; count > 0; --count) {
    owned_.emplace_back(new unsigned char[bufferSize_]);
    segments.push_back(Segment{owned_.back().get(), bufferSize_});
  }
}

void ByteBufferPool::giveBack(std::vector<Segment>& segments) {
  {
    Common::AutoLock guard(lock_);
    for (Segment& s : segments) free_.push_back(Segment{s.data, bufferSize_});
  }
  segments.clear();
}

size_t ByteBufferPool::bufferCount() const {
  Common::AutoLock guard(lock_);
  return owned_.size();
}

size_t ByteBufferPool::freeCount() const {
  Common::AutoLock guard(lock_);
  return free_.size();
}

}  // namespace BinaryEncoding
