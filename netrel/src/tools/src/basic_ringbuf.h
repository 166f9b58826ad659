#pragma once

#include <cstdint>
#include <cstring>
#include <ostream>

namespace tools {

// A fixed-capacity byte ring: the whole send window of a WebSocket channel. Allocated once; writes and
// drains copy with at most two block copies and allocate nothing.
// Thread: one writer and one drainer; users that do both on different threads guard the pair themselves.
template <class CharT>
class basic_ringbuf {
public:
  // A capacity of 0 or less accepts nothing.
  explicit basic_ringbuf(const int64_t& capacity) : capacity_(capacity) {
    if (capacity_ > 0) {
      begin_ = new CharT[static_cast<size_t>(capacity_)];
      end_ = begin_ + capacity_;
      get_ = put_ = begin_;
      free_ = capacity_;
    }
  }
  basic_ringbuf(const basic_ringbuf&) = delete;
  basic_ringbuf& operator=(const basic_ringbuf&) = delete;
  ~basic_ringbuf() {
    delete[] begin_;
    begin_ = end_ = get_ = put_ = nullptr;
    capacity_ = free_ = 0;
  }

  // Appends min(free count, n) bytes; returns how many. A short count means the ring is full.
  virtual int64_t write(const CharT* data, int64_t n) {
    const int64_t k = n < free_ ? n : free_;
    if (k <= 0) return 0;
    const int64_t tail = end_ - put_;
    if (k < tail) {
      std::memcpy(put_, data, static_cast<size_t>(k) * sizeof(CharT));
      put_ += k;
      free_ -= k;
      return k;
    }
    std::memcpy(put_, data, static_cast<size_t>(tail) * sizeof(CharT));
    put_ = begin_;
    free_ -= tail;
    const int64_t rest = k - tail;
    if (rest > 0) {
      std::memcpy(put_, data + tail, static_cast<size_t>(rest) * sizeof(CharT));
      put_ += rest;
      free_ -= rest;
    }
    return k;
  }

  int64_t readAvailable() const { return capacity_ - free_; }
  int64_t writeAvailable() const { return free_; }
  int64_t size() const { return capacity_; }

  // The readable span that does not wrap: [readPointer(), readPointer() + readSpan()).
  const CharT* readPointer() const { return get_; }
  int64_t readSpan() const {
    const int64_t held = readAvailable();
    return (end_ - get_) < held ? (end_ - get_) : held;
  }
  // Marks k bytes of the readable span as drained.
  void consume(int64_t k) {
    get_ += k;
    if (get_ == end_) get_ = begin_;
    free_ += k;
  }

  friend std::ostream& operator<<(std::ostream& out, const basic_ringbuf& r) {
    return out << "{ readAvailable=" << r.readAvailable() << ", writeAvailable=" << r.writeAvailable()
               << ", size=" << r.size() << " }";
  }

private:
  CharT* begin_ = nullptr;
  CharT* end_ = nullptr;
  CharT* get_ = nullptr;
  CharT* put_ = nullptr;
  int64_t capacity_ = 0;
  int64_t free_ = 0;
};

using ringbuf = basic_ringbuf<char>;

}  // namespace tools
