#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "DORVI/CoreLimits.h"
#include "DORVI/PartialParser.h"
#include "common/RefCnt.h"

namespace net {
class IReadDataStream;
}

namespace JsonEncoding {

// The receive ring of the JSON encodings: bytes read from a connection land in a ring of fixed size, and
// the document splitter copies them out into the text of the document being received, so a document may be
// longer than the ring and may wrap around its end.
//
// Thread: used under its connection's lock. Failure: a document longer than the limit, or one the receiving
// budget has no room for, raises DORVI::InternalException; the stream is then out of step and should be
// closed.
class DocumentRing {
public:
  static constexpr int32_t kCapacity = 65536;

  // `receiving` (may be null: no bound) is charged for the text of the document being received, as it
  // grows; a document that finds it spent raises DORVI::InternalException.
  explicit DocumentRing(size_t maxDocumentSize, DORVI::ByteBudget* receiving = nullptr);
  ~DocumentRing();
  DocumentRing(const DocumentRing&) = delete;
  DocumentRing& operator=(const DocumentRing&) = delete;

  // One read from the stream into the ring, then as next(). False when the stream gave nothing.
  bool receive(net::IReadDataStream* stream, std::string& document);
  // Splits what the ring holds, appending to `document`; true when it now holds a whole document, which
  // the caller takes before it calls again with an empty text.
  bool next(std::string& document);

private:
  void account(const std::string& document, bool complete);

  std::unique_ptr<char[]> storage_;
  const size_t maxDocumentSize_;
  int32_t readPos_ = 0;
  int32_t writePos_ = 0;
  int32_t filled_ = 0;
  int32_t free_ = kCapacity;
  DORVI::PartialParser splitter_;
  Common::SmartPtr<DORVI::ByteBudget> receiving_;
  size_t charged_ = 0;
};

}  // namespace JsonEncoding
