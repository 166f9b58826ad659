#include "opentelemetry/sdk/resource/Resource.h"

#include <cstdlib>

namespace tellum {
namespace opentelemetry {
namespace sdk {
namespace resource {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A '%' not followed by two hex digits is kept as it is.
std::string percentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Entries without '=' or with an empty key are skipped rather than failing the whole resource.
void mergeEnvironmentList(const char* list, Resource::Attributes& into) {
  const std::string text = list;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(start, end - start);
    const size_t equals = entry.find('=');
    if (equals != std::string::npos) {
      const std::string key = trim(entry.substr(0, equals));
      if (!key.empty()) {
        into[percentDecode(key)] = percentDecode(trim(entry.substr(equals + 1)));
      }
    }
    start = end + 1;
  }
}

}  // namespace

Resource Resource::Create(const Attributes& attributes, const std::string& schema_url) {
  Attributes merged{{"telemetry.sdk.language", "cpp"},
                    {"telemetry.sdk.name", "opentelemetry"},
                    {"telemetry.sdk.version", "1.24.0"}};
  if (const char* list = std::getenv("OTEL_RESOURCE_ATTRIBUTES")) {
    mergeEnvironmentList(list, merged);
  }
  if (const char* service = std::getenv("OTEL_SERVICE_NAME"); service != nullptr && *service != '\0') {
    merged["service.name"] = service;
  }
  for (const auto& entry : attributes) {
    merged[entry.first] = entry.second;
  }
  if (merged.find("service.name") == merged.end()) {
    merged["service.name"] = "unknown_service";
  }
  return Resource(std::move(merged), schema_url);
}

}  // namespace resource
}  // namespace sdk
}  // namespace opentelemetry
}  // namespace tellum
