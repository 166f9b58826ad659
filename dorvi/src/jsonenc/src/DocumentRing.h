#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "DORVI/PartialParser.h"

namespace net {
class IReadDataStream;
}

namespace JsonEncoding {

// The receive ring of the JSON encodings: bytes read from a connection land in a ring of fixed size, and
// the document splitter copies them out into the text of the document being received, so a document may be
// longer than the ring and may wrap around its end.
//
// Thread: used under its connection's lock. Failure: a document longer than the limit raises the
// splitter's DORVI::InternalException; the stream is then out of step and should be closed.
class DocumentRing {
public:
  static constexpr int32_t kCapacity = 65536;

  explicit DocumentRing(size_t maxDocumentSize);
  DocumentRing(const DocumentRing&) = delete;
  DocumentRing& operator=(const DocumentRing&) = delete;

  // One read from the stream into the ring, then as next(). False when the stream gave nothing.
  bool receive(net::IReadDataStream* stream, std::string& document);
  // Splits what the ring holds, appending to `document`; true when it now holds a whole document, which
  // the caller takes before it calls again with an empty text.
  bool next(std::string& document);

private:
  std::unique_ptr<char[]> storage_;
  const size_t maxDocumentSize_;
  int32_t readPos_ = 0;
  int32_t writePos_ = 0;
  int32_t filled_ = 0;
  int32_t free_ = kCapacity;
  DORVI::PartialParser splitter_;
};

}  // namespace JsonEncoding
