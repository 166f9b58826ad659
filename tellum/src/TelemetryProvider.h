#pragma once

#include <string>
#include <unordered_map>

#include "tellum/ITelemetryProvider.h"

namespace tellum {

// The provider behind ITelemetryProvider::instance(). Tests make their own; every instance installs into
// the same process-wide slots of the tracing layer.
class TELLUM_API TelemetryProvider : public ITelemetryProvider {
public:
  void initialize(const TelemetryConfig& config,
                  std::unordered_map<std::string, std::string> resourceAttributes) override;
  void initializeFromEnvironment(std::unordered_map<std::string, std::string> resourceAttributes) override;
  bool isInitialized() override { return initialized; }
  std::shared_ptr<ITracer> getTracer(const char* name, const char* version) override;
  std::shared_ptr<IMeter> getMeter(const char* name, const char* version) override;
  void shutdown() override;

  // Shuts nothing down: the pipelines are left to the end of the process, which does not wait for them.
  virtual ~TelemetryProvider() = default;

private:
  bool initialized = false;
};

// The token an environment names, by the rules of initializeFromEnvironment. Exposed for its tests.
TELLUM_API std::string tokenFromEnvironment();
// The content of a token file without the blanks and line breaks that end it; empty when the file cannot
// be read or is larger than 64 KiB.
TELLUM_API std::string readTokenFile(const std::string& path);

}  // namespace tellum
