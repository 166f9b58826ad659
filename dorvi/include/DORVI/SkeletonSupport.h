#pragma once

// What every generated skeleton serves the same way: the methods under ids 0 ("heartbeat") and 1
// ("getVersion").

#include <string>

#include "DORVI/IPacketExtractor.h"
#include "DORVI/IPacketInserter.h"

namespace DORVI {

namespace skeleton_detail {
inline const char* noMembers[] = {""};
inline const char* returnValue[] = {"returnValue", ""};
}  // namespace skeleton_detail

// Reads the empty argument record, runs the skeleton's heartbeat, writes the empty result.
template <class Skeleton>
void invokeHeartbeat(Skeleton& skeleton, IPacketExtractor& e, IPacketInserter& i) {
  e.beginRecord(skeleton_detail::noMembers);
  e.endRecord();
  skeleton.heartbeat();
  i.beginRecord(skeleton_detail::noMembers);
  i.endRecord();
}

// Reads the empty argument record and writes the skeleton's version text as "returnValue".
template <class Skeleton>
void invokeGetVersion(Skeleton& skeleton, IPacketExtractor& e, IPacketInserter& i) {
  e.beginRecord(skeleton_detail::noMembers);
  e.endRecord();
  const std::wstring result = skeleton.getVersion();
  i.beginRecord(skeleton_detail::returnValue);
  i.insertWString(0, result);
  i.endRecord();
}

}  // namespace DORVI
