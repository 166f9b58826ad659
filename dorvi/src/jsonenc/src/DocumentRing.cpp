/*
 * Moves bytes from a stream through a fixed ring into the growing text of one document. receive()
 * fills one contiguous stretch behind writePos_ and hands over to next(), which feeds the splitter
 * from readPos_ until a document is complete or the ring is empty. After each step account()
 * brings the budget charge in line with the text.
 */
#include "DocumentRing.h"

#include <algorithm>

#include <string>

#include "DORVI/Exception.h"
#include "net/IChannel.h"

namespace JsonEncoding {

DocumentRing::DocumentRing(size_t maxDocumentSize, DORVI::ByteBudget* receiving)
    : storage_(new char[kCapacity]), maxDocumentSize_(maxDocumentSize), receiving_(receiving) {}

DocumentRing::~DocumentRing() {
  if (receiving_) receiving_->giveBack(charged_);
}

void DocumentRing::account(const std::string& document, bool complete) {
  if (!receiving_) return;
  if (complete) {
    receiving_->giveBack(charged_);
    charged_ = 0;
    return;
  }
  // The charge follows capacity, not length, and takes only the growth: going from 100 to 240
  // bytes takes 140 more.
  const size_t held = document.capacity();
  if (held <= charged_) return;
  if (!receiving_->tryTake(held - charged_)) {
    throw DORVI::InternalException(
        ("packets being received exceed the limit of " + std::to_string(receiving_->limit()) + " bytes").c_str(),
        true);
  }
  charged_ = held;
}

bool DocumentRing::receive(net::IReadDataStream* stream, std::string& document) {
  // A full ring (a caller that stopped asking for buffered documents) is split before reading more.
  if (free_ == 0) return next(document);
  // recv() needs contiguous space: with writePos_ at 60000 and 50000 bytes free, room is 5536, and
  // a later read continues at the start.
  const int32_t room = std::min(free_, kCapacity - writePos_);
  const int got = stream->recv(room, storage_.get() + writePos_);
  if (got <= 0) return false;
  const int32_t n = std::min<int32_t>(got, room);
  filled_ += n;
  free_ -= n;
  writePos_ += n;
  if (writePos_ == kCapacity) writePos_ = 0;
  return next(document);
}

bool DocumentRing::next(std::string& document) {
  while (filled_ > 0) {
    const int32_t run = std::min(filled_, kCapacity - readPos_);
    const char* begin = storage_.get() + readPos_;
    bool complete = false;
    const int consumed = DORVI::PartialParser::parse(splitter_, begin, begin + run, document, complete,
                                                     maxDocumentSize_);
    free_ += consumed;
    filled_ -= consumed;
    readPos_ += consumed;
    if (readPos_ == kCapacity) readPos_ = 0;
    account(document, complete);
    if (complete) return true;
  }
  return false;
}

}  // namespace JsonEncoding
