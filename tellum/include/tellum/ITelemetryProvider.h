#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "tellum/Export.h"
#include "tellum/IMeter.h"
#include "tellum/ITracer.h"

namespace tellum {

struct TelemetryConfig {
  // The collector's base URL, without a signal path: "/v1/traces" is appended to it as it is.
  std::string endpoint;
  // Sent as the whole value of an "Authorization" header; empty for none.
  std::string token;
  // 0 exports spans in batches from a worker thread, 1 exports each span as it ends.
  int32_t processorType = 0;
};

// The process's one telemetry provider. Configure it once, at start-up and from one thread; tracers may be
// taken from any thread at any time. It writes no log and nothing to the process's output.
class TELLUM_API ITelemetryProvider {
public:
  static ITelemetryProvider& instance();

  // Checks the configuration, then builds and installs the export pipelines (spans to "/v1/traces",
  // metrics to "/v1/metrics"). Does nothing once the provider
  // is initialised. Throws std::runtime_error for an unusable end point ("Invalid URL '<end point>', ...":
  // only http and https URLs with a host and, if given, a port of 1 to 65535 are usable), a token holding
  // a control character, or a processor type other than 0 and 1; the provider then stays uninitialised.
  // With OTEL_SDK_DISABLED=true it checks the configuration and becomes initialised with export off. The
  // exporters take the standard OTEL_EXPORTER_OTLP_* variables for headers, time-outs and TLS files.
  virtual void initialize(const TelemetryConfig& config,
                          std::unordered_map<std::string, std::string> resourceAttributes) = 0;
  // The configuration from VELMO_TELEMETRY_ENDPOINT and VELMO_TELEMETRY_AUTH_TOKEN (a value starting
  // with "file://" names a file holding the token) or VELMO_TELEMETRY_AUTH_TOKEN_FILE. Line breaks and
  // blanks that end a token file are not part of the token; a file that cannot be read, or is larger than
  // 64 KiB, gives no token. Without an end point the provider becomes initialised with export off.
  virtual void initializeFromEnvironment(std::unordered_map<std::string, std::string> resourceAttributes) = 0;
  virtual bool isInitialized() = 0;
  // A tracer bound for life to the pipeline installed now: one taken before initialisation or after a
  // shutdown records nothing.
  virtual std::shared_ptr<ITracer> getTracer(const char* name, const char* version) = 0;
  // The same for a meter. Its values are collected and exported once a second; counters and histograms
  // as the change since the last export, up-down counters as running totals.
  virtual std::shared_ptr<IMeter> getMeter(const char* name, const char* version) = 0;
  // Installs a pipeline that records nothing. The pipeline it replaces exports what it holds once its last
  // tracer is gone; the whole shut-down waits at most about one span export time-out, however much is
  // queued. The provider stays initialised.
  virtual void shutdown() = 0;

protected:
  // The one provider lives until the process ends and is never deleted through this interface.
  ~ITelemetryProvider() = default;
};

}  // namespace tellum
