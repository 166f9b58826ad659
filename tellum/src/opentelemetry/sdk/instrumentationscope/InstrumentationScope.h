#pragma once

#include <string>

#include "opentelemetry/nostd/NoStd.h"

namespace tellum {
namespace opentelemetry {
namespace sdk {
namespace instrumentationscope {

// The (name, version, schema URL) a tracer was asked for; its spans are reported under it.
class InstrumentationScope {
public:
  InstrumentationScope(nostd::string_view name, nostd::string_view version, nostd::string_view schema_url)
      : name_(name), version_(version), schema_url_(schema_url) {}

  const std::string& GetName() const noexcept { return name_; }
  const std::string& GetVersion() const noexcept { return version_; }
  const std::string& GetSchemaURL() const noexcept { return schema_url_; }

private:
  std::string name_;
  std::string version_;
  std::string schema_url_;
};

}  // namespace instrumentationscope
}  // namespace sdk
}  // namespace opentelemetry
}  // namespace tellum
