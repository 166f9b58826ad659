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

log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("DORVI.BinaryEncoding.Packet");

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

}  // namespace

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
  if (direction_ == Outgoing) inserter_.start();
}

Packet::~Packet() = default;

Packet* Packet::create(DORVI::ICore* core, DORVI::IConnection* connection, const TextSettings& text,
                       ByteBufferPool* pool, Direction direction) {
  if (Packet* parked = pool->takeParked()) {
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
  if (text_.charSet != text.charSet) text_ = text;
  pool_ = pool;
  direction_ = direction;
  prepared_ = false;
  finished_ = false;
  commitIndex_ = 0;
  commitOffset_ = 0;
  bodyLeft_ = 0;
  recvIndex_ = 0;
  recvOffset_ = 0;
  receivingCharge_ = 0;
  if (direction_ == Outgoing) inserter_.start();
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
  PacketHeader::write(header_, static_cast<uint32_t>(total));
  segments_.insert(segments_.begin(), Segment{header_, static_cast<uint32_t>(PacketHeader::kSize)});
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
  LOG4CXX_TRACE(logger, "commit()");
  if (direction_ != Outgoing) throw InternalException("cannot commit a received package");
  finish();
  // Small pieces (the header, short bodies, the tail of a long one) leave in one send: each send of its
  // own would wake the peer once more. Pieces too long for the copy go out from their own buffers.
  static thread_local std::vector<unsigned char> gathered;
  while (commitIndex_ < segments_.size()) {
    size_t pieces = 0;
    size_t total = 0;
    for (size_t i = commitIndex_; i < segments_.size(); ++i) {
      const size_t length = segments_[i].length - (i == commitIndex_ ? commitOffset_ : 0);
      if (total + length > kGatherBytes) break;
      total += length;
      ++pieces;
    }
    const unsigned char* from = nullptr;
    if (pieces >= 2) {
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
  // Whole buffers are held whatever part of them is used; the header buffer is part of the packet.
  size_t buffers = segments_.size();
  if (finished_ && buffers > 0) --buffers;
  return sizeof(Packet) + buffers * pool_->bufferSize();
}

void Packet::commitToBytes(std::vector<unsigned char>& bytes) {
  finish();
  size_t body = 0;
  for (size_t i = 1; i < segments_.size(); ++i) body += segments_[i].length;
  bytes.reserve(bytes.size() + body);
  for (size_t i = 1; i < segments_.size(); ++i) {
    bytes.insert(bytes.end(), segments_[i].data, segments_[i].data + segments_[i].length);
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
      pool_->takeForReceiving(segments_);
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
  segments_.push_back(Segment{const_cast<unsigned char*>(bytes.data()), static_cast<uint32_t>(bytes.size())});
}

void Packet::release() {
  connection_.reset();
  core_.reset();
  if (receivingCharge_ != 0) pool_->receivedDone(receivingCharge_);
  receivingCharge_ = 0;
  if (!segments_.empty() && segments_.front().data == header_) segments_.erase(segments_.begin());
  pool_->giveBack(segments_);
  // The pool may end when its reference goes, and with it whatever is parked in it: nothing of this packet
  // is touched once it is parked.
  Common::SmartPtr<ByteBufferPool> pool(std::move(pool_));
  if (!pool->park(this)) delete this;
}

}  // namespace BinaryEncoding
