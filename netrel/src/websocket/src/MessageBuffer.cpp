/*
 * Queues whole messages and hands their bytes out as a stream: append adds at the back, recv
 * drains from the front, and deliverTo lets a handler pull through recv while size_ keeps falling.
 */
#include "MessageBuffer.h"

#include <cstring>

namespace websocket {

int MessageBuffer::recv(int size, void* buffer) {
  if (size <= 0) return 0;
  if (messages_.empty()) return -1;
  char* out = static_cast<char*>(buffer);
  size_t room = static_cast<size_t>(size);
  size_t copied = 0;
  while (room > 0 && !messages_.empty()) {
    const std::string& first = messages_.front();
    const size_t left = first.size() - firstOffset_;
    const size_t k = left < room ? left : room;
    std::memcpy(out + copied, first.data() + firstOffset_, k);
    copied += k;
    room -= k;
    // With "ab" and "cde" queued and room for 4, the first pass takes 2 and pops, the second takes
    // 2 of 3 and leaves the offset at 2.
    if (k == left) {
      messages_.pop_front();
      firstOffset_ = 0;
    } else {
      firstOffset_ += k;
    }
  }
  size_ -= copied;
  taken_ += copied;
  return static_cast<int>(copied);
}

bool MessageBuffer::deliverTo(net::IChannelHandler* handler) {
  if (messages_.empty()) return true;
  if (handler == nullptr || !handler->wantsToRead()) return false;
  size_t before;
  do {
    // recv lowers size_, so an unchanged value after onRead means nothing was taken and another
    // pass could loop forever.
    before = size_;
    handler->onRead(this);
  } while (!messages_.empty() && size_ < before && handler->wantsToRead());
  return messages_.empty();
}

void MessageBuffer::append(std::string payload) {
  // An empty message adds no bytes to the stream.
  if (payload.empty()) return;
  size_ += payload.size();
  messages_.push_back(std::move(payload));
}

}  // namespace websocket
