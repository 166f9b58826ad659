#pragma once

#include "DORVI/Export.h"
#include "common/RefCnt.h"

namespace DORVI {

class IPacketInserter;

// One outgoing call, used once and released by its caller.
class DORVI_API IRemoteRequest : public virtual Common::IRefCnt {
public:
  // The request packet's inserter; the arguments follow the envelope already written.
  virtual IPacketInserter& getPacketInserter() = 0;
  // Sends; a two-way call then blocks until the answer, an error or the time-out and hands the outcome to
  // its completion handler, which may raise.
  virtual void execute() = 0;
};

}  // namespace DORVI
