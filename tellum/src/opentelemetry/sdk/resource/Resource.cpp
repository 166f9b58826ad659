/*
 * Builds a resource's attributes in layers, later ones replacing earlier ones: SDK defaults,
 * OTEL_RESOURCE_ATTRIBUTES, OTEL_SERVICE_NAME, then the caller's attributes.
 */
#include "opentelemetry/sdk/resource/Resource.h"

#include <cstdlib>

#include "opentelemetry/sdk/common/Environment.h"

namespace tellum {
namespace opentelemetry {
namespace sdk {
namespace resource {

Resource Resource::Create(const Attributes& attributes, const std::string& schema_url) {
  Attributes merged{{"telemetry.sdk.language", "cpp"},
                    {"telemetry.sdk.name", "opentelemetry"},
                    {"telemetry.sdk.version", "1.24.0"}};
  for (auto& entry : common::EnvironmentList("OTEL_RESOURCE_ATTRIBUTES")) {
    merged[std::move(entry.first)] = std::move(entry.second);
  }
  // With service.name=a in the list above and OTEL_SERVICE_NAME=b, b wins; an empty variable
  // counts as unset and leaves a.
  if (const char* service = std::getenv("OTEL_SERVICE_NAME"); service != nullptr && *service != '\0') {
    merged["service.name"] = service;
  }
  for (const auto& entry : attributes) {
    merged[entry.first] = entry.second;
  }
  // Checked last, so the fallback cannot replace a name from another source.
  if (merged.find("service.name") == merged.end()) {
    merged["service.name"] = "unknown_service";
  }
  return Resource(std::move(merged), schema_url);
}

}  // namespace resource
}  // namespace sdk
}  // namespace opentelemetry
}  // namespace tellum
