#include "ByteBufferPool.h"

#include <cstddef>
#include <cstring>
#include <new>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// A parked packet is out of bounds for everyone, so a use after release is still caught.
#define KYR_PARKED_OFF_LIMITS(p) ASAN_POISON_MEMORY_REGION((p), sizeof(Packet))
#define KYR_PARKED_IN_USE(p) ASAN_UNPOISON_MEMORY_REGION((p), sizeof(Packet))
#else
#define KYR_PARKED_OFF_LIMITS(p) ((void)(p))
#define KYR_PARKED_IN_USE(p) ((void)(p))
#endif

#include "BinaryInternalException.h"
#include "BinaryPacket.h"

namespace BinaryEncoding {

ByteBufferPool::ByteBufferPool(uint32_t bufferSize, DORVI::ByteBudget* receiving)
    : bufferSize_(bufferSize), maxFree_(kKeptBytes / bufferSize > 0 ? kKeptBytes / bufferSize : 1), receiving_(receiving) {}

ByteBufferPool::~ByteBufferPool() {
  for (auto& slot : parked_) {
    if (Packet* packet = slot.load(std::memory_order_acquire)) {
      KYR_PARKED_IN_USE(packet);
      Packet::destroyParked(packet);
    }
  }
  for (Segment& s : free_) deleteBuffer(s.data);
  for (Segment& s : freeRuns_) deleteBuffer(s.data);
  for (auto& slot : hot_) deleteBuffer(slot.load(std::memory_order_acquire));
  deleteBuffer(hotRun_.load(std::memory_order_acquire));
}

namespace {
// Body data starts on a cache line, which keeps long copies into and out of buffers at full speed.
const std::align_val_t kBufferAlignment{64};
}  // namespace

static_assert(ByteBufferPool::kHeadroom >= sizeof(uint32_t) + 8, "room for a run's size and a frame header");
static_assert(ByteBufferPool::kHeadroom == ByteBufferPool::kRunShift, "buffers start on a multiple of the shift");

unsigned char* ByteBufferPool::newBuffer(uint32_t buffers) {
  const size_t slack = buffers > 1 ? kRunShift : 0;
  auto* raw = static_cast<unsigned char*>(
      ::operator new(kHeadroom + static_cast<size_t>(bufferSize_) * buffers + slack, kBufferAlignment));
  std::memcpy(raw, &buffers, sizeof buffers);
  return raw + kHeadroom;
}

unsigned char* ByteBufferPool::startOf(unsigned char* data) {
  return reinterpret_cast<unsigned char*>(reinterpret_cast<uintptr_t>(data) & ~uintptr_t{kRunShift - 1});
}

uint32_t ByteBufferPool::buffersOf(unsigned char* data) {
  uint32_t buffers;
  std::memcpy(&buffers, startOf(data) - kHeadroom, sizeof buffers);
  return buffers;
}

void ByteBufferPool::keepOrDelete(unsigned char* data, uint32_t buffers, bool keep) {
  if (keep && buffers > 1 && buffers <= maxFree_ / 2) {
    // Runs are reused by their size only, and the sizes callers ask for change: kept runs take at most half
    // the kept share, so that they never crowd out single buffers, and the oldest make room for the latest.
    while (!freeRuns_.empty() &&
           (freeRunBuffers_ + buffers > maxFree_ / 2 || free_.size() + freeRunBuffers_ + buffers > maxFree_)) {
      deleteBuffer(freeRuns_.front().data);
      live_ -= freeRuns_.front().buffers;
      freeRunBuffers_ -= freeRuns_.front().buffers;
      freeRuns_.erase(freeRuns_.begin());
    }
  }
  if (keep && free_.size() + freeRunBuffers_ + buffers <= maxFree_ && (buffers == 1 || buffers <= maxFree_ / 2)) {
    if (buffers == 1) {
      free_.push_back(Segment{data, bufferSize_});
    } else {
      freeRuns_.push_back(Segment{data, bufferSize_ * buffers, buffers});
      freeRunBuffers_ += buffers;
    }
  } else {
    deleteBuffer(data);
    live_ -= buffers;
  }
}

void ByteBufferPool::deleteBuffer(unsigned char* buffer) {
  if (buffer) ::operator delete(startOf(buffer) - kHeadroom, kBufferAlignment);
}

void ByteBufferPool::markWaiting(Packet* packet) { KYR_PARKED_OFF_LIMITS(packet); }
void ByteBufferPool::markInUse(Packet* packet) { KYR_PARKED_IN_USE(packet); }

void ByteBufferPool::giveBackOne(unsigned char* buffer) {
  if (putHot(buffer)) return;
  Common::AutoLock guard(lock_);
  keepOrDelete(buffer, 1, !closed());
}

unsigned char* ByteBufferPool::takeHot() {
  for (auto& slot : hot_) {
    if (slot.load(std::memory_order_relaxed) == nullptr) continue;
    if (unsigned char* buffer = slot.exchange(nullptr, std::memory_order_acquire)) return buffer;
  }
  return nullptr;
}

bool ByteBufferPool::putHot(unsigned char* buffer) {
  if (closed()) return false;
  for (auto& slot : hot_) {
    unsigned char* empty = nullptr;
    if (slot.load(std::memory_order_relaxed) == nullptr &&
        slot.compare_exchange_strong(empty, buffer, std::memory_order_release, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

bool ByteBufferPool::putHotRun(unsigned char* run) {
  if (closed()) return false;
  unsigned char* empty = nullptr;
  return hotRun_.load(std::memory_order_relaxed) == nullptr &&
         hotRun_.compare_exchange_strong(empty, run, std::memory_order_release, std::memory_order_relaxed);
}

bool ByteBufferPool::park(Packet* packet) {
  if (closed_.load(std::memory_order_acquire)) return false;
  KYR_PARKED_OFF_LIMITS(packet);
  for (auto& slot : parked_) {
    Packet* empty = nullptr;
    if (slot.load(std::memory_order_relaxed) == nullptr &&
        slot.compare_exchange_strong(empty, packet, std::memory_order_seq_cst, std::memory_order_relaxed)) {
      // A close running at the same time either sees this packet in its slot or is seen here; whoever
      // takes it out of the slot deletes it.
      if (closed_.load(std::memory_order_seq_cst)) {
        Packet* parked = packet;
        if (slot.compare_exchange_strong(parked, nullptr, std::memory_order_seq_cst)) {
          KYR_PARKED_IN_USE(packet);
          return false;
        }
      }
      return true;
    }
  }
  KYR_PARKED_IN_USE(packet);
  return false;
}

void ByteBufferPool::close() {
  closed_.store(true, std::memory_order_seq_cst);
  for (auto& slot : parked_) {
    if (Packet* packet = slot.exchange(nullptr, std::memory_order_seq_cst)) {
      KYR_PARKED_IN_USE(packet);
      Packet::destroyParked(packet);
    }
  }
  size_t hot = 0;
  for (auto& slot : hot_) {
    if (unsigned char* buffer = slot.exchange(nullptr, std::memory_order_acquire)) {
      deleteBuffer(buffer);
      ++hot;
    }
  }
  if (unsigned char* run = hotRun_.exchange(nullptr, std::memory_order_acquire)) {
    hot += buffersOf(run);
    deleteBuffer(run);
  }
  Common::AutoLock guard(lock_);
  for (Segment& s : free_) deleteBuffer(s.data);
  for (Segment& s : freeRuns_) deleteBuffer(s.data);
  live_ -= free_.size() + freeRunBuffers_ + hot;
  free_.clear();
  freeRuns_.clear();
  freeRunBuffers_ = 0;
}

Packet* ByteBufferPool::takeParked() {
  for (auto& slot : parked_) {
    if (slot.load(std::memory_order_relaxed) == nullptr) continue;
    if (Packet* packet = slot.exchange(nullptr, std::memory_order_acquire)) {
      KYR_PARKED_IN_USE(packet);
      return packet;
    }
  }
  return nullptr;
}

void ByteBufferPool::take(std::vector<Segment>& segments) {
  if (segments.capacity() > segments.size()) {
    if (unsigned char* buffer = takeHot()) {
      appendSegment(segments, buffer, bufferSize_);
      return;
    }
  }
  take(1, segments);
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
    segments.push_back(Segment{newBuffer(), bufferSize_});
    ++live_;
  }
}

unsigned char* ByteBufferPool::takeRun(uint32_t buffers) {
  unsigned char* hot = hotRun_.exchange(nullptr, std::memory_order_acquire);
  if (hot != nullptr && buffersOf(hot) == buffers) return hot;
  Common::AutoLock guard(lock_);
  if (hot != nullptr) keepOrDelete(hot, buffersOf(hot), !closed());
  // Packets of one kind of call ask for the same size again and again; the latest of that size is taken.
  for (size_t i = freeRuns_.size(); i-- > 0;) {
    if (freeRuns_[i].buffers != buffers) continue;
    unsigned char* run = freeRuns_[i].data;
    freeRuns_.erase(freeRuns_.begin() + static_cast<std::ptrdiff_t>(i));  // the rest stay oldest first
    freeRunBuffers_ -= buffers;
    return run;
  }
  unsigned char* run = newBuffer(buffers);
  live_ += buffers;
  return run;
}

void ByteBufferPool::takeForReceiving(std::vector<Segment>& segments, unsigned char*& spare) {
  if (receiving_ && !receiving_->tryTake(bufferSize_)) {
    throw InternalException(("packets being received exceed the limit of " + std::to_string(receiving_->limit()) +
                             " bytes")
                                .c_str());
  }
  if (spare) {
    appendSegment(segments, spare, bufferSize_);
    spare = nullptr;
    return;
  }
  take(segments);
}

void ByteBufferPool::receivedDone(size_t count) {
  if (receiving_) receiving_->giveBack(count * bufferSize_);
}

void ByteBufferPool::giveBack(std::vector<Segment>& segments) {
  if (segments.empty()) return;
  if (segments.size() == 1 &&
      (segments.front().buffers == 1 ? putHot(segments.front().data) : putHotRun(startOf(segments.front().data)))) {
    segments.clear();
    return;
  }
  // The single buffers of a list of a few (a body that carries a long value) go to free hot slots first, so
  // that the next such packet takes them back without the lock; when all of them find one, the list keeps its
  // storage for its packet's next life. A longer list (a burst) goes to the kept share, which bounds it.
  size_t left = segments.size();
  if (segments.size() <= kHotSlots) {
    for (Segment& s : segments) {
      if (s.buffers == 1 && putHot(s.data)) {
        s.data = nullptr;
        --left;
      }
    }
  }
  if (left == 0) {
    segments.clear();
    return;
  }
  Common::AutoLock guard(lock_);
  const bool keep = !closed();
  const bool alone = segments.size() == 1;
  for (Segment& s : segments) {
    if (s.data != nullptr) keepOrDelete(startOf(s.data), s.buffers, keep);
  }
  segments.clear();
  // As many lists as there are buffers is more than can ever be in use at once. A list of one run keeps its
  // storage, as one of a single buffer does: its packet's next life takes its first buffer without the lock.
  if (!alone && segments.capacity() != 0 && spareLists_.size() < live_) {
    spareLists_.emplace_back();
    spareLists_.back().swap(segments);
  }
}

size_t ByteBufferPool::bufferCount() const {
  Common::AutoLock guard(lock_);
  return live_;
}

}  // namespace BinaryEncoding
