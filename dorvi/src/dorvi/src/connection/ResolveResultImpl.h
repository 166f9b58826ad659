#pragma once

#include <string>
#include <vector>

#include "DORVI/Export.h"
#include "DORVI/IResourceResolver.h"
#include "IConnectionFactory.h"
#include "ResourceResult.h"

namespace DORVI {

class ConnectionStore;

// The outcome of one resolution: the operation the resolver chose, as a ResourceResult and, for an
// acceptance, the factory that will make the connection.
// Ownership: lives for one ConnectionStore::resolveConnectionFactory call. Thread: the handshake thread.
class DORVI_API ResolveResultImpl : public IResolveResult {
public:
  explicit ResolveResultImpl(ConnectionStore* store);

  void accept(net::IChannel* channel, const std::vector<std::string>& encodings) override;
  void acceptSpawned(net::IChannel* channel, const std::vector<std::string>& encodings,
                     ISpawnedProcess* process) override;
  void acceptRedirect(net::IChannel* channel, const std::vector<std::string>& encodings, const char* uri,
                      const char* options) override;
  void reject(net::IChannel* channel, int& code, const char* message) override;
  void rejectRedirect(net::IChannel* channel, const char* uri) override;

  // A resolver's failure: kept only when no operation has set a status yet.
  void failed(const char* text);
  ResourceResult result() const { return ResourceResult{status_, text_, code_}; }
  const Common::SmartPtr<IConnectionFactory>& factory() const { return factory_; }

private:
  ~ResolveResultImpl() override;

  int status_ = 0;
  std::string text_;
  int code_ = 0;
  Common::SmartPtr<IConnectionFactory> factory_;
  Common::SmartPtr<ConnectionStore> store_;
};

}  // namespace DORVI
