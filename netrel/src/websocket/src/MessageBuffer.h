#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "net/IChannel.h"

namespace websocket {

// Binary messages received by a WebSocket channel and not yet read by its handler. The handler reads them
// as one byte stream: message boundaries are not marked.
// Thread: used only by the thread that drives the channel's engine at the time (the opener, then the
// reactor thread, then the closing thread), never by two at once.
class MessageBuffer : public net::IReadDataStream {
public:
  MessageBuffer() = default;
  MessageBuffer(const MessageBuffer&) = delete;
  MessageBuffer& operator=(const MessageBuffer&) = delete;

  // Copies up to `size` bytes, oldest first: the count copied; 0 for a size of 0; -1 when no bytes are
  // held (nothing now - 0 would tell the reader that the stream has ended).
  int recv(int size, void* buffer) override;

  // Offers the held bytes to the handler's onRead until it takes no more, pauses (wantsToRead) or nothing
  // is left. Returns whether the buffer is empty afterwards.
  bool deliverTo(net::IChannelHandler* handler);

  void append(std::string payload);
  bool empty() const { return messages_.empty(); }
  size_t size() const { return size_; }
  // Bytes read out with recv so far.
  uint64_t taken() const { return taken_; }

private:
  std::deque<std::string> messages_;
  size_t size_ = 0;
  // Bytes of the first message already read.
  size_t firstOffset_ = 0;
  uint64_t taken_ = 0;
};

}  // namespace websocket
