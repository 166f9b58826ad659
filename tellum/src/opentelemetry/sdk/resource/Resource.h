#pragma once

#include <string>
#include <unordered_map>

#include "opentelemetry/Export.h"

namespace tellum {
namespace opentelemetry {
namespace sdk {
namespace resource {

// Describes the process that produces telemetry; every span of a provider is reported under it.
class OPENTELEMETRY_API Resource {
public:
  using Attributes = std::unordered_map<std::string, std::string>;

  explicit Resource(Attributes attributes = {}, std::string schema_url = {})
      : attributes_(std::move(attributes)), schema_url_(std::move(schema_url)) {}

  // The resource of a pipeline: this SDK's own attributes, then those of OTEL_RESOURCE_ATTRIBUTES
  // ("k=v,k2=v2", percent-decoded) and OTEL_SERVICE_NAME, then `attributes`, each later source winning.
  // "service.name" is "unknown_service" when no source names the service.
  static Resource Create(const Attributes& attributes, const std::string& schema_url = {});

  const Attributes& GetAttributes() const noexcept { return attributes_; }
  const std::string& GetSchemaURL() const noexcept { return schema_url_; }

private:
  Attributes attributes_;
  std::string schema_url_;
};

}  // namespace resource
}  // namespace sdk
}  // namespace opentelemetry
}  // namespace tellum
