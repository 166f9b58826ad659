#include "BinaryPacket.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

#include <log4cxx/logger.h>

#include "BinaryInternalException.h"
#include "PacketHeader.h"
#include "net/IChannel.h"

namespace BinaryEncoding {
namespace {

log4cxx::LoggerPtr binaryPacketLogger = log4cxx::Logger::getLogger("DORVI.BinaryEncoding.Packet");

// Storage of released packets, kept for the next ones: enough for the packets a busy process has in
// flight at once; beyond that, blocks go back to the heap.
// Sanitizer builds keep nothing, so a use after release is still caught.
#if defined(__SANITIZE_ADDRESS__)
const size_t kPacketsKept = 0;
#else
const size_t kPacketsKept = 256;
#endif

struct PacketStore {
  static const size_t kMaxKept = kPacketsKept;
  std::mutex lock;
  std::vector<void*> blocks;
  PacketStore() { blocks.reserve(kMaxKept); }
  ~PacketStore() {
    for (void* b : blocks) ::operator delete(b);
  }
};

PacketStore& packetStore() {
  static PacketStore* store = new PacketStore;  // never destroyed: packets may be released during exit
  return *store;
}

// Each thread keeps the last packet it released for the next one it makes: a thread that makes and
// releases packets in turn (a caller writing requests, a reader taking answers) then touches no shared slot.
// The kept packet holds its pool's reference; a closed pool's packet is dropped at the thread's next
// release, and every kept packet when its thread ends. Plain data, readable while the thread ends.
// Initial-exec: the library is linked, not loaded late, and a look-up of these costs no call.
__attribute__((tls_model("initial-exec"))) thread_local Packet* threadPacket = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local bool threadEnded = false;
__attribute__((tls_model("initial-exec"))) thread_local bool threadOwnerSet = false;

struct ThreadPacketOwner {
  ThreadPacketOwner() = default;
  ~ThreadPacketOwner() {
    Packet::dropThreadPacket();
    threadEnded = true;
  }
};
thread_local ThreadPacketOwner threadPacketOwner;

}  // namespace

void Packet::dropThreadPacket() {
  Packet* kept = threadPacket;
  if (kept == nullptr) return;
  threadPacket = nullptr;
  ByteBufferPool::markInUse(kept);
  if (kept->spare_) kept->pool_->giveBackOne(kept->spare_);
  kept->spare_ = nullptr;
  delete kept;
}

Packet* Packet::takeThreadPacket(ByteBufferPool* pool) {
  Packet* kept = threadPacket;
  if (kept == nullptr) return nullptr;
  ByteBufferPool::markInUse(kept);
  if (kept->pool_.get() != pool) {
    ByteBufferPool::markWaiting(kept);
    return nullptr;
  }
  threadPacket = nullptr;
  return kept;
}

bool Packet::keepOnThread() {
  if (threadEnded) return false;
  if (Packet* kept = threadPacket) {
    // A packet of a closed pool makes room; one of a live pool stays.
    ByteBufferPool::markInUse(kept);
    const bool stale = kept->pool_->closed();
    ByteBufferPool::markWaiting(kept);
    if (!stale) return false;
    dropThreadPacket();
  }
  if (!threadOwnerSet) {
    (void)&threadPacketOwner;  // the kept packet ends with the thread
    threadOwnerSet = true;
  }
  threadPacket = this;
  ByteBufferPool::markWaiting(this);
  return true;
}

void* Packet::operator new(size_t size) {
  if (size == sizeof(Packet)) {
    PacketStore& store = packetStore();
    std::lock_guard<std::mutex> guard(store.lock);
    if (!store.blocks.empty()) {
      void* block = store.blocks.back();
      store.blocks.pop_back();
      return block;
    }
  }
  return ::operator new(size);
}

void Packet::operator delete(void* block) {
  if (block == nullptr) return;
  PacketStore& store = packetStore();
  {
    std::lock_guard<std::mutex> guard(store.lock);
    if (store.blocks.size() < PacketStore::kMaxKept) {
      store.blocks.push_back(block);
      return;
    }
  }
  ::operator delete(block);
}

Packet::Packet(DORVI::ICore* core, DORVI::IConnection* connection, const TextSettings& text,
               ByteBufferPool* pool, Direction direction)
    : core_(core),
      connection_(connection),
      text_(text),
      pool_(pool),
      direction_(direction),
      inserter_(*this, *pool, segments_),
      extractor_(*this, segments_) {
  if (direction_ == Outgoing) inserter_.start(nullptr);
}

Packet::~Packet() { ByteBufferPool::deleteBuffer(spare_); }

Packet* Packet::create(DORVI::ICore* core, DORVI::IConnection* connection, const TextSettings& text,
                       ByteBufferPool* pool, Direction direction) {
  Packet* parked = takeThreadPacket(pool);
  if (parked == nullptr) parked = pool->takeParked();
  if (parked) {
    try {
      parked->reuse(core, connection, text, pool, direction);
    } catch (...) {
      delete parked;
      throw;
    }
    return parked;
  }
  return new Packet(core, connection, text, pool, direction);
}

void Packet::reuse(DORVI::ICore* core, DORVI::IConnection* connection, const TextSettings& text,
                   ByteBufferPool* pool, Direction direction) {
  core_ = core;
  connection_ = connection;
  // A pool serves one protocol, whose character set is fixed: the packet's copy of it is still right.
  (void)text;
  if (pool_.get() != pool) pool_ = pool;  // a parked packet still holds its pool
  direction_ = direction;
  prepared_ = false;
  finished_ = false;
  commitIndex_ = 0;
  commitOffset_ = 0;
  bodyLeft_ = 0;
  recvIndex_ = 0;
  recvOffset_ = 0;
  receivingCharge_ = 0;
  if (direction_ == Outgoing) {
    unsigned char* first = spare_;
    spare_ = nullptr;
    inserter_.start(first);
  }
}

DORVI::IPacketExtractor& Packet::getPacketExtractor() {
  if (direction_ != Incoming) throw InternalException("cannot extract from a package that is to be sent");
  if (!prepared_) {
    extractor_.prepare(text_);
    prepared_ = true;
  }
  return extractor_;
}

DORVI::IPacketInserter& Packet::getPacketInserter() {
  if (direction_ != Outgoing) throw InternalException("cannot insert on a received package");
  if (!prepared_) {
    inserter_.prepare(text_);
    prepared_ = true;
  }
  return inserter_;
}

void Packet::finish() {
  if (finished_) return;
  segments_.back().length = inserter_.usedInCurrent();
  uint64_t total = PacketHeader::kSize;
  for (const Segment& s : segments_) total += s.length;
  if (total > std::numeric_limits<uint32_t>::max()) throw InternalException("packet too large");
  // The header goes into the headroom in front of the first buffer: header and body are one run of bytes.
  Segment& first = segments_.front();
  first.data -= PacketHeader::kSize;
  first.length += static_cast<uint32_t>(PacketHeader::kSize);
  PacketHeader::write(first.data, static_cast<uint32_t>(total));
  commitIndex_ = 0;
  commitOffset_ = 0;
  finished_ = true;
}

// Moves the commit cursor over `count` bytes sent from the gathered copy.
void Packet::advanceCommit(size_t count) {
  while (count > 0 && commitIndex_ < segments_.size()) {
    const size_t left = segments_[commitIndex_].length - commitOffset_;
    if (count < left) {
      commitOffset_ += static_cast<uint32_t>(count);
      return;
    }
    count -= left;
    ++commitIndex_;
    commitOffset_ = 0;
  }
}

bool Packet::commit(net::IWriteDataStream* stream) {
  LOG4CXX_TRACE(binaryPacketLogger, "commit()");
  if (direction_ != Outgoing) throw InternalException("cannot commit a received package");
  finish();
  // Nearly every packet is one buffer, sent whole at the first attempt.
  if (commitIndex_ == 0 && commitOffset_ == 0 && segments_.size() == 1 &&
      segments_[0].length <= static_cast<uint32_t>(std::numeric_limits<int>::max())) {
    const int ask = static_cast<int>(segments_[0].length);
    const int sent = stream->send(ask, segments_[0].data);
    if (sent >= ask) {
      commitIndex_ = 1;
      return true;
    }
    if (sent > 0) advanceCommit(static_cast<size_t>(sent));
    return false;
  }
  // Body buffers leave gathered, up to kGatherBytes a send: each send of its own would cost a system call
  // and wake the peer once more. Pieces of kDirectBytes or more go out from their own buffers, uncopied.
  while (commitIndex_ < segments_.size()) {
    size_t pieces = 0;
    size_t total = 0;
    for (size_t i = commitIndex_; i < segments_.size(); ++i) {
      const size_t length = segments_[i].length - (i == commitIndex_ ? commitOffset_ : 0);
      if (length >= kDirectBytes && pieces > 0) break;
      if (total + length > kGatherBytes) break;
      total += length;
      ++pieces;
      if (length >= kDirectBytes) break;
    }
    const unsigned char* from = nullptr;
    if (pieces >= 2) {
      // Kept per sending thread for the next packet; reached only here, as a packet of one buffer (nearly
      // every call) has nothing to gather.
      static thread_local std::vector<unsigned char> gathered;
      gathered.resize(total);
      unsigned char* out = gathered.data();
      for (size_t i = commitIndex_; i < commitIndex_ + pieces; ++i) {
        const uint32_t skip = i == commitIndex_ ? commitOffset_ : 0;
        std::memcpy(out, segments_[i].data + skip, segments_[i].length - skip);
        out += segments_[i].length - skip;
      }
      from = gathered.data();
    } else {
      const Segment& s = segments_[commitIndex_];
      total = std::min<size_t>(s.length - commitOffset_, std::numeric_limits<int>::max());
      from = s.data + commitOffset_;
    }
    if (total == 0) {
      ++commitIndex_;
      commitOffset_ = 0;
      continue;
    }
    const int ask = static_cast<int>(total);
    const int sent = stream->send(ask, from);
    if (sent > 0) advanceCommit(static_cast<size_t>(std::min(sent, ask)));
    if (sent < ask) return false;
  }
  return true;
}

size_t Packet::heldBytes() {
  if (direction_ == Outgoing) finish();
  // Whole buffers are held whatever part of them is used.
  size_t buffers = 0;
  for (const Segment& s : segments_) buffers += s.buffers;
  return sizeof(Packet) + buffers * pool_->bufferSize();
}

void Packet::commitToBytes(std::vector<unsigned char>& bytes) {
  finish();
  size_t body = 0;
  for (const Segment& s : segments_) body += s.length;
  bytes.reserve(bytes.size() + body - PacketHeader::kSize);
  for (size_t i = 0; i < segments_.size(); ++i) {
    const size_t skip = i == 0 ? PacketHeader::kSize : 0;
    bytes.insert(bytes.end(), segments_[i].data + skip, segments_[i].data + segments_[i].length);
  }
}

void Packet::startReceiving(const unsigned char* header, uint32_t totalLength) {
  std::copy(header, header + PacketHeader::kSize, header_);
  bodyLeft_ = totalLength - static_cast<uint32_t>(PacketHeader::kSize);
  recvIndex_ = 0;
  recvOffset_ = 0;
}

bool Packet::receiveBody(net::IReadDataStream* stream) {
  for (;;) {
    // Buffers are taken as the body arrives, never for the announced length at once: a header alone costs
    // a peer nothing, and what a peer makes the core hold is what it has sent.
    if (recvIndex_ == segments_.size()) {
      pool_->takeForReceiving(segments_, spare_);
      ++receivingCharge_;
    }
    Segment& s = segments_[recvIndex_];
    const int ask = static_cast<int>(std::min(bodyLeft_, s.length - recvOffset_));
    const int got = stream->recv(ask, s.data + recvOffset_);
    if (got > 0) {
      const uint32_t n = static_cast<uint32_t>(std::min(got, ask));
      recvOffset_ += n;
      bodyLeft_ -= n;
      if (bodyLeft_ == 0) break;
      if (recvOffset_ == s.length) {
        ++recvIndex_;
        recvOffset_ = 0;
      }
    }
    if (got < ask) return false;
  }
  segments_[recvIndex_].length = recvOffset_;
  pool_->receivedDone(receivingCharge_);
  receivingCharge_ = 0;
  return true;
}

void Packet::attachBytes(const std::vector<unsigned char>& bytes) {
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) throw InternalException("record too large");
  // Read only: the extractor never writes through a segment.
  segments_.push_back(Segment{const_cast<unsigned char*>(bytes.data()), static_cast<uint32_t>(bytes.size()), 0});
}

void Packet::release() {
  connection_.reset();
  core_.reset();
  if (receivingCharge_ != 0) pool_->receivedDone(receivingCharge_);
  receivingCharge_ = 0;
  if (finished_) {
    segments_.front().data += PacketHeader::kSize;  // the buffer itself begins after the header
  }
  if (!segments_.empty() && segments_.size() <= ByteBufferPool::kHotSlots + 1 && segments_.front().buffers == 1 &&
      spare_ == nullptr) {
    // Nearly every packet fits one buffer: it stays with the packet for its next life, past the pool. So does
    // the first of a few (a long value), whose others go to the pool's hot slots: the next such body then takes
    // all of them without the lock. A longer burst goes back to the pool's kept share as it was.
    spare_ = segments_.front().data;
    if (segments_.size() == 1) {
      segments_.clear();
    } else {
      segments_.erase(segments_.begin());
      pool_->giveBack(segments_);
    }
  } else {
    pool_->giveBack(segments_);
  }
  // Kept or parked, the packet keeps its reference on the pool; nothing of it is touched once it is parked.
  if (!pool_->closed() && keepOnThread()) return;
  if (pool_->park(this)) return;
  if (spare_) pool_->giveBackOne(spare_);
  spare_ = nullptr;
  delete this;
}

}  // namespace BinaryEncoding
