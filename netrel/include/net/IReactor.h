#pragma once

#include "common/RefCnt.h"
#include "net/Export.h"

namespace net {

// The thread that drives every socket of the channels opened on it. Made by IModule::createReactor, not
// started. The owner stops it before dropping its last reference.
class NETREL_API IReactor : public virtual Common::IRefCnt {
public:
  // Starts the reactor thread and returns once it runs. Throws net::RuntimeException when no thread can
  // be made.
  virtual void startProcessing() = 0;
  // Stops and joins the thread, then forgets every subscriber without telling it; their owners close
  // their sockets. A stopped reactor may be started again.
  virtual void stopProcessing() = 0;
};

}  // namespace net
