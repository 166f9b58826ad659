/*
 * Checks how Resource::Create layers its sources, by running a table of cases through the real
 * process environment. Each case sets or clears both variables, creates a resource and compares
 * the whole attribute map, so an unexpected extra attribute fails just as a missing one does.
 */
#include "opentelemetry/sdk/resource/Resource.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tellum {
namespace opentelemetry {
namespace sdk {
namespace resource {
namespace {

struct ResourceCase {
  const char* name;
  const char* resourceAttributes;  // OTEL_RESOURCE_ATTRIBUTES, null for unset
  const char* serviceName;         // OTEL_SERVICE_NAME, null for unset
  Resource::Attributes given;
  Resource::Attributes expected;   // beside the SDK's own three
};

TEST(Resource, CreateMergesDefaultsEnvironmentAndCallerInThatOrder) {
  // In the list case the entries without a key or an equals sign vanish, "%2C" becomes a comma
  // inside the value instead of splitting the list, and the lone "%" at the end stays as it is.
  const ResourceCase cases[] = {
      {"nothing names the service", nullptr, nullptr, {}, {{"service.name", "unknown_service"}}},
      {"caller's attributes", nullptr, nullptr, {{"service.name", "host"}, {"session", "7"}},
       {{"service.name", "host"}, {"session", "7"}}},
      {"environment list, percent-decoded, blanks trimmed, bad entries skipped",
       " region = eu%2Cwest ,broken,=x,team=a%3Db%", nullptr, {},
       {{"region", "eu,west"}, {"team", "a=b%"}, {"service.name", "unknown_service"}}},
      {"service name variable beats the list", "service.name=list", "variable", {}, {{"service.name", "variable"}}},
      {"caller beats both", "service.name=list,zone=1", "variable", {{"service.name", "caller"}},
       {{"service.name", "caller"}, {"zone", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The environment outlives one pass of the loop, so a null must actively clear the variable or
    // the previous case's value would leak in.
    c.resourceAttributes ? setenv("OTEL_RESOURCE_ATTRIBUTES", c.resourceAttributes, 1)
                         : unsetenv("OTEL_RESOURCE_ATTRIBUTES");
    c.serviceName ? setenv("OTEL_SERVICE_NAME", c.serviceName, 1) : unsetenv("OTEL_SERVICE_NAME");
    Resource::Attributes expected = c.expected;
    expected.emplace("telemetry.sdk.language", "cpp");
    expected.emplace("telemetry.sdk.name", "opentelemetry");
    expected.emplace("telemetry.sdk.version", "1.24.0");
    EXPECT_EQ(Resource::Create(c.given).GetAttributes(), expected);
  }
  unsetenv("OTEL_RESOURCE_ATTRIBUTES");
  unsetenv("OTEL_SERVICE_NAME");
}

}  // namespace
}  // namespace resource
}  // namespace sdk
}  // namespace opentelemetry
}  // namespace tellum
