#include <string>

#include "DORVI/IResourceResolver.h"

namespace DORVI {

void DefaultResourceResolver::resolve(ICore*, net::IChannel* channel, const char* resource,
                                      const std::vector<std::string>& encodings, IResolveResult* result) {
  // An object URI written "scheme://host:port/?id" asks for "/": that is this core as much as "" is.
  if (resource == nullptr || resource[0] == '\0' || std::string(resource) == "/") {
    result->accept(channel, encodings);
    return;
  }
  int code = 404;
  const std::string message = std::string("resource '") + resource + "' not found or accessible";
  result->reject(channel, code, message.c_str());
}

}  // namespace DORVI
