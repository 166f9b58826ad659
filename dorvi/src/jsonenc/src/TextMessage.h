#pragma once

#include <log4cxx/logger.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "net/IChannel.h"

// What the two JSON encodings' packets share once their text is made: the size line of the commit and
// the sending of the text in as many pieces as the stream takes.
namespace JsonEncoding {

// TRACE for ordinary sizes, WARN from 1 MiB on; never the text itself (packets carry tickets).
inline void logCommittedSize(const log4cxx::LoggerPtr& logger, size_t size) {
  if (size < 1048576) {
    LOG4CXX_TRACE(logger, "commitToString: (" << size << " bytes)");
  } else {
    LOG4CXX_WARN(logger, "commitToString: (" << size << " bytes)");
  }
}

// Offers the rest of `message` from `offset` to the stream once, advancing `offset` by what it took;
// true when the whole text has gone.
inline bool sendRest(net::IWriteDataStream* stream, const std::string& message, uint64_t& offset) {
  const size_t left = message.size() - offset;
  const int chunk = static_cast<int>(std::min<size_t>(left, std::numeric_limits<int>::max()));
  const int sent = stream->send(chunk, message.data() + offset);
  if (sent > 0) offset += static_cast<uint64_t>(std::min(sent, chunk));
  return offset == message.size();
}

// Whether a top-level record is the dispatch envelope, which every packet carries as its member
// "Dispatch": a packet whose other members could not be read still names its caller through it.
inline bool isEnvelopeRecord(const char** memberNames) {
  return memberNames != nullptr && memberNames[0] != nullptr && std::strcmp(memberNames[0], "Dispatch") == 0;
}

}  // namespace JsonEncoding
