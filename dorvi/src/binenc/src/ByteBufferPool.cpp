#include "ByteBufferPool.h"

#include <string>

#include "BinaryInternalException.h"

namespace BinaryEncoding {

ByteBufferPool::ByteBufferPool(uint32_t bufferSize, DORVI::ByteBudget* receiving)
    : bufferSize_(bufferSize), maxFree_(kKeptBytes / bufferSize > 0 ? kKeptBytes / bufferSize : 1), receiving_(receiving) {}

ByteBufferPool::~ByteBufferPool() {
  for (Segment& s : free_) delete[] s.data;
}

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
    segments.push_back(Segment{new unsigned char[bufferSize_], bufferSize_});
    ++live_;
  }
}

void ByteBufferPool::takeForReceiving(std::vector<Segment>& segments) {
  if (receiving_ && !receiving_->tryTake(bufferSize_)) {
    throw InternalException(("packets being received exceed the limit of " + std::to_string(receiving_->limit()) +
                             " bytes")
                                .c_str());
  }
  take(1, segments);
}

void ByteBufferPool::receivedDone(size_t count) {
  if (receiving_) receiving_->giveBack(count * bufferSize_);
}

void ByteBufferPool::giveBack(std::vector<Segment>& segments) {
  Common::AutoLock guard(lock_);
  for (Segment& s : segments) {
    if (free_.size() < maxFree_) {
      free_.push_back(Segment{s.data, bufferSize_});
    } else {
      delete[] s.data;
      --live_;
    }
  }
  segments.clear();
  // As many lists as there are buffers is more than can ever be in use at once.
  if (segments.capacity() != 0 && spareLists_.size() < live_) {
    spareLists_.emplace_back();
    spareLists_.back().swap(segments);
  }
}

size_t ByteBufferPool::bufferCount() const {
  Common::AutoLock guard(lock_);
  return live_;
}

size_t ByteBufferPool::freeCount() const {
  Common::AutoLock guard(lock_);
  return free_.size();
}

}  // namespace BinaryEncoding
