#pragma once

#include "DORVI/Export.h"
#include "common/RefCnt.h"

namespace DORVI {

class ICore;

// One connection to a peer, carrying the packets of one encoding. Texts are owned by the connection.
class DORVI_API IConnection : public virtual Common::IRefCnt {
public:
  virtual const char* getLocalURI() = 0;
  // The connection's key in the connection cache.
  virtual const char* getRemoteURI() = 0;
  virtual const char* getDescription() = 0;
  // The core the connection serves; null once the connection has ended.
  virtual ICore* getCore() = 0;
  virtual bool isConnected() = 0;
};

}  // namespace DORVI
