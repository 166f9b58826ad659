#pragma once

#include <string>
#include <vector>

#include "BinaryPacketExtractor.h"
#include "BinaryPacketInserter.h"
#include "ByteBufferPool.h"
#include "TextSettings.h"
#include "DORVI/Export.h"
#include "DORVI/IConnection.h"
#include "DORVI/ICore.h"
#include "DORVI/IPacket.h"
#include "common/RefCnt.h"

namespace net {
class IReadDataStream;
}

namespace BinaryEncoding {

// One packet of the binary encoding: an 8-byte frame header and a body spread over pooled buffers.
//
// Ownership: made by the protocol or a receiver through create(); ends with release(), which returns the
// buffers to the pool (a single one stays with the packet) and keeps the packet for the next create()
// (converters and the segment list stay ready): with the releasing thread, else in the pool's parking
// slots, else it is deleted. Holds references on the core and the connection while in use, and on the
// pool until it is deleted. Thread: one at a time.
class DORVI_API Packet : public DORVI::IPacket {
public:
  // An outgoing packet takes its first body buffer at once; an incoming one takes none.
  static Packet* create(DORVI::ICore* core, DORVI::IConnection* connection, const TextSettings& text,
                        ByteBufferPool* pool, Direction direction);
  // For the pool, when it ends with packets parked in it.
  static void destroyParked(Packet* packet) { delete packet; }
  // Ends the packet the calling thread keeps for its next one (when the thread ends).
  static void dropThreadPacket();

  DORVI::IConnection* getConnection() override { return connection_.get(); }
  DORVI::ICore* getCore() override { return core_.get(); }
  DORVI::IPacketExtractor& getPacketExtractor() override;
  DORVI::IPacketInserter& getPacketInserter() override;
  bool commit(net::IWriteDataStream* stream) override;
  bool carriesMethodIds() override { return true; }
  size_t heldBytes() override;
  void release() override;

  // Packets are made and released for every call; their storage is recycled through a small free list.
  static void* operator new(size_t size);
  static void operator delete(void* block);

  // The most bytes copied together for one send (per sending thread, kept for the next packet). A send of
  // a body buffer costs several times what copying its bytes once more does, so a large body (a file's
  // chunk) leaves in pieces of this size rather than in one send per body buffer.
  static constexpr size_t kGatherBytes = 262144;
  // Pieces at least this long (body buffers of a larger configured size, runs) are sent from their own
  // memory, never copied together with others.
  static constexpr size_t kDirectBytes = kGatherBytes;

  Direction direction() const { return direction_; }
  const std::vector<Segment>& segments() const { return segments_; }

  // Outgoing, once finished: the frame header stands in the headroom in front of the first buffer, and the
  // first segment begins with it.
  // Outgoing: appends the body (without header) to `bytes`, finishing the packet first.
  void commitToBytes(std::vector<unsigned char>& bytes);

  // Incoming, for the receiver: keeps the header of a body of `totalLength - 8` bytes. `totalLength` has
  // been verified.
  void startReceiving(const unsigned char* header, uint32_t totalLength);
  // Reads body bytes until the body is complete (true) or the stream has no more now (false), taking
  // buffers as the bytes come; raises InternalException when the pool's receiving budget is spent.
  bool receiveBody(net::IReadDataStream* stream);

  // Incoming, for loading a record: the caller's bytes are the only segment, read in place.
  void attachBytes(const std::vector<unsigned char>& bytes);
  void detachBytes() { segments_.clear(); }

private:
  Packet(DORVI::ICore* core, DORVI::IConnection* connection, const TextSettings& text, ByteBufferPool* pool,
         Direction direction);
  ~Packet() override;
  static Packet* takeThreadPacket(ByteBufferPool* pool);
  bool keepOnThread();
  void reuse(DORVI::ICore* core, DORVI::IConnection* connection, const TextSettings& text, ByteBufferPool* pool,
             Direction direction);
  void finish();
  void advanceCommit(size_t count);

  Common::SmartPtr<DORVI::ICore> core_;
  Common::SmartPtr<DORVI::IConnection> connection_;
  TextSettings text_;
  Common::SmartPtr<ByteBufferPool> pool_;
  unsigned char header_[8];
  std::vector<Segment> segments_;
  Direction direction_;
  bool prepared_ = false;
  bool finished_ = false;
  PacketInserter inserter_;
  PacketExtractor extractor_;
  // Commit cursor: segment being written and the bytes of it already sent.
  size_t commitIndex_ = 0;
  uint32_t commitOffset_ = 0;
  // Receiving: body bytes still to come, the segment being filled and the bytes in it.
  uint32_t bodyLeft_ = 0;
  size_t recvIndex_ = 0;
  uint32_t recvOffset_ = 0;
  // Buffers charged to the pool's receiving budget while the body is incomplete.
  size_t receivingCharge_ = 0;
  // The one buffer of a released packet stays with it while parked and serves its next life first.
  unsigned char* spare_ = nullptr;
};

}  // namespace BinaryEncoding
