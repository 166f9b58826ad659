#pragma once

#include <string>
#include <vector>

#include "DORVI/Export.h"
#include "common/RefCnt.h"

namespace net {
class IChannel;
}

namespace DORVI {

class ICore;
class ISpawnedProcess;

// How a resolution ends: exactly one operation is called per request.
// Thread: the core's handshake thread.
class DORVI_API IResolveResult : public virtual Common::IRefCnt {
public:
  // Serve the request here with the first offered encoding this core has registered. Raises
  // InvalidUseException "none of the encodings are allowed/available" (the peer is refused with -9) when
  // there is none.
  virtual void accept(net::IChannel* channel, const std::vector<std::string>& encodings) = 0;
  // Park the request until `process` offers itself under its cookie.
  virtual void acceptSpawned(net::IChannel* channel, const std::vector<std::string>& encodings,
                             ISpawnedProcess* process) = 0;
  // Serve the request by relaying it to `uri` (opened here, with `options`, on the peer's behalf).
  virtual void acceptRedirect(net::IChannel* channel, const std::vector<std::string>& encodings, const char* uri,
                              const char* options) = 0;
  // Refuse with `code` and `message`.
  virtual void reject(net::IChannel* channel, int& code, const char* message) = 0;
  // Tell the peer to try `uri` instead.
  virtual void rejectRedirect(net::IChannel* channel, const char* uri) = 0;
};

// Decides what a core does with the resource a peer asks for on an accepted channel.
// Thread: the core's handshake thread, one request at a time.
class DORVI_API IResourceResolver : public virtual Common::IRefCnt {
public:
  // Must call exactly one operation of `result`, or throw (the peer is then refused with -1 and the
  // exception's text). `resource` may be null.
  virtual void resolve(ICore* core, net::IChannel* channel, const char* resource,
                       const std::vector<std::string>& encodings, IResolveResult* result) = 0;
};

// Serves only the core itself: the empty resource (or "/", which an object URI written
// "scheme://host:port/?id" asks for) is accepted, every other one refused with 404.
class DORVI_API DefaultResourceResolver : public IResourceResolver {
public:
  DefaultResourceResolver() = default;
  void resolve(ICore* core, net::IChannel* channel, const char* resource, const std::vector<std::string>& encodings,
               IResolveResult* result) override;

protected:
  ~DefaultResourceResolver() override = default;
};

}  // namespace DORVI
