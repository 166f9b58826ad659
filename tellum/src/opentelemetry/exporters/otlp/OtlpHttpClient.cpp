#include "opentelemetry/exporters/otlp/OtlpHttpClient.h"

#include <curl/curl.h>

namespace tellum {
namespace opentelemetry {
namespace exporter {
namespace otlp {

namespace {

void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t discardBody(char*, size_t size, size_t count, void*) {
  return size * count;
}

// libcurl calls this often while a request runs (at least about once a second when nothing moves), so a
// shutdown cuts a hanging request off within that time.
int abortWhenShutDown(void* client, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const OtlpHttpClient*>(client)->IsShutdown() ? 1 : 0;
}

}  // namespace

OtlpHttpClient::OtlpHttpClient(OtlpHttpClientOptions options) : options_(std::move(options)) {
  initialiseCurlOnce();
  curl_slist* list = nullptr;
  list = curl_slist_append(list, ("Content-Type: " + options_.content_type).c_str());
  // Without this, libcurl waits for a "100 Continue" that a plain receiver may never send.
  list = curl_slist_append(list, "Expect:");
  for (const auto& header : options_.headers) {
    list = curl_slist_append(list, (header.first + ": " + header.second).c_str());
  }
  header_list_ = list;
}

OtlpHttpClient::~OtlpHttpClient() {
  if (curl_ != nullptr) {
    curl_easy_cleanup(static_cast<CURL*>(curl_));
  }
  curl_slist_free_all(static_cast<curl_slist*>(header_list_));
}

bool OtlpHttpClient::Post(const std::string& body) noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  if (IsShutdown()) {
    return false;
  }
  if (curl_ == nullptr) {
    curl_ = curl_easy_init();
    if (curl_ == nullptr) {
      return false;
    }
  }
  CURL* curl = static_cast<CURL*>(curl_);
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, options_.url.c_str());
  // The URL goes out as configured; libcurl would otherwise merge "//" and "/./" in the path.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(header_list_));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discardBody);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &abortWhenShutDown);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
  if (curl_easy_perform(curl) != CURLE_OK) {
    return false;
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status >= 200 && status < 300;
}

}  // namespace otlp
}  // namespace exporter
}  // namespace opentelemetry
}  // namespace tellum
