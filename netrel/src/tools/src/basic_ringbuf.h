#pragma once

#include <cstdint>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>

namespace tools {

// A byte ring bounded by its capacity: the whole send window of a WebSocket channel. Its storage is
// allocated at the size first needed and grows (doubling, up to the capacity) only when the bytes held
// would not fit: a connection that exchanges a few small messages never maps the whole window. Writes
// and drains copy with at most two block copies.
// Thread: one writer and one drainer; users that do both on different threads guard the pair themselves.
template <class CharT>
class basic_ringbuf {
public:
  // The smallest storage allocated at once.
  static constexpr int64_t kFirstStorage = 16 * 1024;

  // A capacity of 0 or less accepts nothing.
  explicit basic_ringbuf(const int64_t& capacity) : capacity_(capacity) {}
  basic_ringbuf(const basic_ringbuf&) = delete;
  basic_ringbuf& operator=(const basic_ringbuf&) = delete;
  virtual ~basic_ringbuf() { delete[] begin_; }

  // Appends min(free count, n) bytes; returns how many. A short count means the ring is full.
  virtual int64_t write(const CharT* data, int64_t n) {
    const int64_t k = n < writeAvailable() ? n : writeAvailable();
    if (k <= 0) return 0;
    reserve(k);
    int64_t done = 0;
    while (done < k) {
      const int64_t span = writeSpan() < k - done ? writeSpan() : k - done;
      std::memcpy(writePointer(), data + done, static_cast<size_t>(span) * sizeof(CharT));
      commit(span);
      done += span;
    }
    return k;
  }

  int64_t readAvailable() const { return held_; }
  int64_t writeAvailable() const { return capacity_ > held_ ? capacity_ - held_ : 0; }
  int64_t size() const { return capacity_; }

  // The readable span that does not wrap: [readPointer(), readPointer() + readSpan()).
  const CharT* readPointer() const { return begin_ + get_; }
  int64_t readSpan() const { return (storage_ - get_) < held_ ? (storage_ - get_) : held_; }
  // Marks k bytes of the readable span as drained.
  void consume(int64_t k) {
    get_ += k;
    if (get_ == storage_) get_ = 0;
    held_ -= k;
    // An empty ring starts again at the front, so the next bytes lie in one span.
    if (held_ == 0) get_ = 0;
  }

  // Makes the storage take min(n, free count) more bytes without growing in between.
  void reserve(int64_t n) {
    if (n > writeAvailable()) n = writeAvailable();
    if (n > 0 && held_ + n > storage_) grow(held_ + n);
  }
  // The writable span that does not wrap: [writePointer(), writePointer() + writeSpan()), within the
  // storage allocated now (reserve first). Bytes placed there count only once committed, so a producer
  // can fill the ring in place instead of through write().
  CharT* writePointer() { return begin_ + putOffset(); }
  int64_t writeSpan() const {
    const int64_t put = putOffset();
    return (storage_ - put) < (storage_ - held_) ? (storage_ - put) : (storage_ - held_);
  }
  // Marks k bytes of the writable span as written.
  void commit(int64_t k) { held_ += k; }

  friend std::ostream& operator<<(std::ostream& out, const basic_ringbuf& r) {
    return out << "{ readAvailable=" << r.readAvailable() << ", writeAvailable=" << r.writeAvailable()
               << ", size=" << r.size() << " }";
  }
  // The same, as a text for a log line.
  friend std::string printed(const basic_ringbuf& r) {
    std::ostringstream out;
    out << r;
    return out.str();
  }

private:
  int64_t putOffset() const {
    const int64_t put = get_ + held_;
    return put >= storage_ ? put - storage_ : put;
  }

  // New storage of at least `need` bytes (doubling, at most the capacity); the held bytes move to its front.
  void grow(int64_t need) {
    int64_t size = storage_ > 0 ? storage_ * 2 : kFirstStorage;
    if (size < need) size = need;
    if (size > capacity_) size = capacity_;
    CharT* fresh = new CharT[static_cast<size_t>(size)];
    int64_t moved = 0;
    while (moved < held_) {
      const int64_t at = (get_ + moved) % storage_;
      const int64_t span = (storage_ - at) < (held_ - moved) ? (storage_ - at) : (held_ - moved);
      std::memcpy(fresh + moved, begin_ + at, static_cast<size_t>(span) * sizeof(CharT));
      moved += span;
    }
    delete[] begin_;
    begin_ = fresh;
    storage_ = size;
    get_ = 0;
  }

  CharT* begin_ = nullptr;
  int64_t storage_ = 0;
  int64_t capacity_ = 0;
  int64_t get_ = 0;
  int64_t held_ = 0;
};

using ringbuf = basic_ringbuf<char>;

}  // namespace tools
