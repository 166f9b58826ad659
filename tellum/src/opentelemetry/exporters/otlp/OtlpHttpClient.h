#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "opentelemetry/Export.h"

namespace tellum {
namespace opentelemetry {
namespace exporter {
namespace otlp {

struct OtlpHttpClientOptions {
  // Used as given: nothing is added to it or taken from it.
  std::string url;
  std::string content_type = "application/x-protobuf";
  // Sent as "name: value" lines; the caller has made sure that neither part holds a line break.
  std::vector<std::pair<std::string, std::string>> headers;
  // The bound of one request, connection included.
  std::chrono::milliseconds timeout{10000};
  // PEM files; empty for none. The trust anchors replace the system's when given.
  std::string ca_file;
  std::string client_certificate;
  std::string client_key;
};

// Posts request bodies to one URL over libcurl, one request at a time, from whichever thread calls. Only
// http and https are spoken, whatever the URL names. It never writes to the process's output.
class OPENTELEMETRY_API OtlpHttpClient {
public:
  explicit OtlpHttpClient(OtlpHttpClientOptions options);
  ~OtlpHttpClient();
  OtlpHttpClient(const OtlpHttpClient&) = delete;
  OtlpHttpClient& operator=(const OtlpHttpClient&) = delete;

  // True for a 2xx answer. After Shutdown, fails at once.
  bool Post(const std::string& body) noexcept;
  // Callable from any thread, also while a Post runs: the running request is aborted at once.
  void Shutdown() noexcept;
  bool IsShutdown() const noexcept { return is_shutdown_.load(); }

  const OtlpHttpClientOptions& GetOptions() const noexcept { return options_; }

private:
  const OtlpHttpClientOptions options_;
  std::atomic<bool> is_shutdown_{false};
  std::mutex lock_;  // one request at a time on the one handle
  void* curl_ = nullptr;
  // Runs the request, so that a shutdown from another thread can wake it; lives as long as the client.
  void* multi_ = nullptr;
  void* header_list_ = nullptr;
};

}  // namespace otlp
}  // namespace exporter
}  // namespace opentelemetry
}  // namespace tellum
