#include "TelemetryProvider.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "Meter.h"
#include "Tracer.h"
#include "opentelemetry/exporters/otlp/OtlpHttpMetricExporter.h"
#include "opentelemetry/metrics/NoopMeter.h"
#include "opentelemetry/sdk/common/Environment.h"
#include "opentelemetry/sdk/metrics/MeterProvider.h"
#include "opentelemetry/exporters/otlp/OtlpHttpExporter.h"
#include "opentelemetry/sdk/trace/BatchSpanProcessor.h"
#include "opentelemetry/sdk/trace/SimpleSpanProcessor.h"
#include "opentelemetry/sdk/trace/TracerProvider.h"
#include "opentelemetry/trace/NoopTracer.h"
#include "opentelemetry/trace/Provider.h"
#include "tellum/UrlParser.h"

namespace tellum {

namespace {

namespace otel = opentelemetry;

constexpr size_t kMaxTokenFileSize = 64 * 1024;
constexpr char kFilePrefix[] = "file://";

bool isDigits(const std::string& text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return !text.empty();
}

// Beyond the form that parseUrl checks, an end point must be one that an HTTP exporter can reach: libcurl
// would otherwise be handed any scheme it knows, and an empty host or a bad port would make initialisation
// succeed while nothing could ever be exported.
void checkEndpoint(const std::string& endpoint) {
  const UrlParseResult url = parseUrl(endpoint.c_str());
  const char* reason = nullptr;
  if (url.error != 0) {
    reason = urlErrorReason(url.error);
  } else if (url.scheme != "http" && url.scheme != "https") {
    reason = "', scheme is not http or https";
  } else if (url.host.empty() || url.host == "[]" || (url.host.front() == '[' && url.host.back() != ']')) {
    reason = "', no host";
  } else if (!url.port.empty() &&
             (!isDigits(url.port) || url.port.size() > 5 || std::stoi(url.port) < 1 || std::stoi(url.port) > 65535)) {
    reason = "', invalid port";
  }
  if (reason != nullptr) {
    throw std::runtime_error("Invalid URL '" + endpoint + reason);
  }
}

// A line break in a header value would end the header and start another one of the token's choosing.
void checkToken(const std::string& token) {
  for (char c : token) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      throw std::runtime_error("Invalid token: it holds a control character");
    }
  }
}

// The value of the signal's own standard variable ("OTEL_EXPORTER_OTLP_TRACES_" + setting), else of the
// common one; empty when neither holds one.
std::string exporterSetting(const char* signal, const char* setting) {
  for (const std::string& name : {std::string("OTEL_EXPORTER_OTLP_") + signal + "_" + setting,
                                  std::string("OTEL_EXPORTER_OTLP_") + setting}) {
    const char* value = std::getenv(name.c_str());
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

// The standard switch that leaves every signal to the no-op implementation.
bool sdkDisabled() {
  const char* value = std::getenv("OTEL_SDK_DISABLED");
  return value != nullptr && strcasecmp(value, "true") == 0;
}

// The standard variables add headers (the signal's own list over the common one), name the TLS files and,
// for spans, set the request time-out; the token's Authorization header wins over any of them. Without a
// certificate variable the trust anchors are those SSL_CERT_FILE names, as for other TLS clients.
otel::exporter::otlp::OtlpHttpClientOptions exporterOptions(const std::string& url, const std::string& token,
                                                            const char* signal, std::chrono::milliseconds timeout) {
  otel::exporter::otlp::OtlpHttpClientOptions options;
  options.url = url;
  options.timeout = timeout;
  options.ca_file = exporterSetting(signal, "CERTIFICATE");
  if (options.ca_file.empty()) {
    const char* file = std::getenv("SSL_CERT_FILE");
    options.ca_file = file != nullptr ? file : "";
  }
  options.client_certificate = exporterSetting(signal, "CLIENT_CERTIFICATE");
  options.client_key = exporterSetting(signal, "CLIENT_KEY");
  std::map<std::string, std::pair<std::string, std::string>> headers;  // by lower-cased name
  auto add = [&headers](const std::string& name, const std::string& value) {
    std::string key = name;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    headers[key] = {name, value};
  };
  for (const auto& h : otel::sdk::common::EnvironmentHeaders("OTEL_EXPORTER_OTLP_HEADERS")) add(h.first, h.second);
  const std::string prefix = std::string("OTEL_EXPORTER_OTLP_") + signal;
  for (const auto& h : otel::sdk::common::EnvironmentHeaders((prefix + "_HEADERS").c_str())) add(h.first, h.second);
  if (!token.empty()) {
    add("Authorization", token);
  }
  for (auto& entry : headers) {
    options.headers.push_back(std::move(entry.second));
  }
  return options;
}

std::chrono::milliseconds traceExportTimeout() {
  const int64_t common = otel::sdk::common::EnvironmentNumber("OTEL_EXPORTER_OTLP_TIMEOUT", 1, 3600000, 10000);
  return std::chrono::milliseconds(
      otel::sdk::common::EnvironmentNumber("OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", 1, 3600000, common));
}

}  // namespace

ITelemetryProvider& ITelemetryProvider::instance() {
  static TelemetryProvider provider;
  return provider;
}

std::string readTokenFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return {};
  }
  std::string content(kMaxTokenFileSize + 1, '\0');
  file.read(&content[0], static_cast<std::streamsize>(content.size()));
  const auto got = static_cast<size_t>(file.gcount());
  if (got > kMaxTokenFileSize || file.bad()) {
    return {};
  }
  content.resize(got);
  const size_t end = content.find_last_not_of(" \t\r\n");
  content.resize(end == std::string::npos ? 0 : end + 1);
  return content;
}

std::string tokenFromEnvironment() {
  if (const char* token = std::getenv("VELMO_TELEMETRY_AUTH_TOKEN")) {
    const std::string value = token;
    if (value.compare(0, sizeof kFilePrefix - 1, kFilePrefix) == 0) {
      return readTokenFile(value.substr(sizeof kFilePrefix - 1));
    }
    return value;
  }
  if (const char* file = std::getenv("VELMO_TELEMETRY_AUTH_TOKEN_FILE")) {
    return readTokenFile(file);
  }
  return {};
}

void TelemetryProvider::initialize(const TelemetryConfig& config,
                                   std::unordered_map<std::string, std::string> resourceAttributes) {
  if (initialized) {
    return;
  }
  checkEndpoint(config.endpoint);
  if (config.processorType != 0 && config.processorType != 1) {
    throw std::runtime_error("Invalid processor type");
  }
  checkToken(config.token);
  if (sdkDisabled()) {
    initialized = true;
    return;
  }

  const std::chrono::milliseconds traceTimeout = traceExportTimeout();
  auto exporter = std::make_unique<otel::exporter::otlp::OtlpHttpExporter>(
      exporterOptions(config.endpoint + "/v1/traces", config.token, "TRACES", traceTimeout));
  std::unique_ptr<otel::sdk::trace::SpanProcessor> processor;
  if (config.processorType == 0) {
    auto batchOptions = otel::sdk::trace::BatchSpanProcessorOptions::FromEnvironment();
    // A shut-down then waits for one export at most, however many batches are still queued.
    batchOptions.export_timeout = std::min(batchOptions.export_timeout, traceTimeout);
    processor = std::make_unique<otel::sdk::trace::BatchSpanProcessor>(std::move(exporter), batchOptions);
  } else {
    processor = std::make_unique<otel::sdk::trace::SimpleSpanProcessor>(std::move(exporter));
  }
  auto provider = std::make_shared<otel::sdk::trace::TracerProvider>(std::make_unique<otel::sdk::trace::TracerContext>(
      std::move(processor), otel::sdk::resource::Resource::Create(resourceAttributes)));

  const otel::sdk::metrics::PeriodicExportingMetricReaderOptions readerOptions{std::chrono::milliseconds(1000),
                                                                               std::chrono::milliseconds(500)};
  auto reader = std::make_shared<otel::sdk::metrics::PeriodicExportingMetricReader>(
      std::make_unique<otel::exporter::otlp::OtlpHttpMetricExporter>(
          exporterOptions(config.endpoint + "/v1/metrics", config.token, "METRICS", readerOptions.export_timeout_millis)),
      readerOptions);
  auto meterContext =
      std::make_shared<otel::sdk::metrics::MeterContext>(otel::sdk::resource::Resource::Create(resourceAttributes));
  meterContext->AddMetricReader(reader);
  auto meterProvider = std::make_shared<otel::sdk::metrics::MeterProvider>(meterContext);

  otel::trace::Provider::SetTracerProvider(provider);
  otel::metrics::Provider::SetMeterProvider(meterProvider);
  initialized = true;
}

void TelemetryProvider::initializeFromEnvironment(std::unordered_map<std::string, std::string> resourceAttributes) {
  if (initialized) {
    return;
  }
  const char* endpoint = std::getenv("VELMO_TELEMETRY_ENDPOINT");
  if (endpoint == nullptr || *endpoint == '\0') {
    initialized = true;
    return;
  }
  TelemetryConfig config;
  config.endpoint = endpoint;
  config.token = tokenFromEnvironment();
  config.processorType = 0;
  initialize(config, resourceAttributes);
}

std::shared_ptr<ITracer> TelemetryProvider::getTracer(const char* name, const char* version) {
  return std::make_shared<Tracer>(otel::trace::Provider::GetTracerProvider()->GetTracer(name, version, ""));
}

std::shared_ptr<IMeter> TelemetryProvider::getMeter(const char* name, const char* version) {
  return std::make_shared<Meter>(otel::metrics::Provider::GetMeterProvider()->GetMeter(name, version, ""));
}

void TelemetryProvider::shutdown() {
  // The replaced pipelines end when these last references go. They end side by side, so that the whole
  // shut-down waits no longer than the slower of the two.
  auto tracerProvider = otel::trace::Provider::GetTracerProvider();
  auto meterProvider = otel::metrics::Provider::GetMeterProvider();
  otel::trace::Provider::SetTracerProvider(std::make_shared<otel::trace::NoopTracerProvider>());
  otel::metrics::Provider::SetMeterProvider(std::make_shared<otel::metrics::NoopMeterProvider>());
  std::thread meterEnd;
  try {
    meterEnd = std::thread([provider = std::move(meterProvider)]() mutable { provider.reset(); });
  } catch (const std::system_error&) {
    // No thread to be had: the meter pipeline has ended here already, before the other.
  }
  tracerProvider.reset();
  if (meterEnd.joinable()) {
    meterEnd.join();
  }
}

}  // namespace tellum
