#include "ByteBufferPool.h"

namespace BinaryEncoding {

ByteBufferPool::ByteBufferPool(uint32_t bufferSize) : bufferSize_(bufferSize) {}

void ByteBufferPool::take(size_t count, std::vector<Segment>& segments) {
  Common::AutoLock guard(lock_);
  if (segments.capacity() == 0 && !spareLists_.empty()) {
    segments.swap(spareLists_.back());
    spareLists_.pop_back();
  }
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
  Common::AutoLock guard(lock_);
  for (Segment& s : segments) free_.push_back(Segment{s.data, bufferSize_});
  segments.clear();
  // As many lists as there are buffers is more than can ever be in use at once.
  if (segments.capacity() != 0 && spareLists_.size() < owned_.size()) {
    spareLists_.emplace_back();
    spareLists_.back().swap(segments);
  }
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
