/*
 * Sends request bodies through one libcurl easy handle, driven by a multi handle so that another
 * thread can interrupt it. The constructor prepares the headers and the multi handle, while the
 * easy handle is made by the first Post that needs it and then reused. Post holds the lock for the
 * whole transfer. Shutdown must not take that lock, or it would wait for the request it is meant
 * to end; it only sets a flag and wakes the poll.
 */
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

// libcurl treats a return other than the full byte count as a write error, and with no callback
// set it would print the body to stdout.
size_t discardBody(char*, size_t size, size_t count, void*) {
  return size * count;
}

}  // namespace

OtlpHttpClient::OtlpHttpClient(OtlpHttpClientOptions options) : options_(std::move(options)) {
  initialiseCurlOnce();
  curl_slist* list = nullptr;
  // libcurl copies the string, so the temporary may die after the call.
  list = curl_slist_append(list, ("Content-Type: " + options_.content_type).c_str());
  // Without this, libcurl waits for a "100 Continue" that a plain receiver may never send.
  list = curl_slist_append(list, "Expect:");
  for (const auto& header : options_.headers) {
    list = curl_slist_append(list, (header.first + ": " + header.second).c_str());
  }
  header_list_ = list;
  multi_ = curl_multi_init();
}

OtlpHttpClient::~OtlpHttpClient() {
  if (curl_ != nullptr) {
    // The easy handle goes first, as it refers to the header list and must be cleaned up before
    // the multi handle.
    curl_easy_cleanup(static_cast<CURL*>(curl_));
  }
  curl_slist_free_all(static_cast<curl_slist*>(header_list_));
  if (multi_ != nullptr) {
    curl_multi_cleanup(static_cast<CURLM*>(multi_));
  }
}

void OtlpHttpClient::Shutdown() noexcept {
  // Set before the wake-up, so that a poll returning early finds the flag.
  is_shutdown_.store(true);
  if (multi_ != nullptr) {
    curl_multi_wakeup(static_cast<CURLM*>(multi_));
  }
}

bool OtlpHttpClient::Post(const std::string& body) noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  if (IsShutdown()) {
    return false;
  }
  if (curl_ == nullptr) {
    curl_ = curl_easy_init();
  }
  if (curl_ == nullptr || multi_ == nullptr) {
    return false;
  }
  CURL* curl = static_cast<CURL*>(curl_);
  CURLM* multi = static_cast<CURLM*>(multi_);
  // Clears the previous request's options but keeps live connections.
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, options_.url.c_str());
  // The URL goes out as configured; libcurl would otherwise merge "//" and "/./" in the path.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for time-outs, which would be unsafe with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // Not copied by libcurl: `body` must outlive the transfer, which it does because Post returns
  // only after the handle is removed.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(header_list_));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discardBody);
  if (!options_.ca_file.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, options_.ca_file.c_str());
    // Otherwise the system's folder of trust anchors would still be consulted beside the file.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  if (!options_.client_certificate.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSLCERT, options_.client_certificate.c_str());
  }
  if (!options_.client_key.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSLKEY, options_.client_key.c_str());
  }
  if (curl_multi_add_handle(multi, curl) != CURLM_OK) {
    return false;
  }
  // Stays in place when the loop ends before the transfer does, so a shutdown counts as a failure.
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == curl) {
          result = message->data.result;
        }
      }
      break;
    }
    // The request's own time-out ends it through curl_multi_perform; a shutdown wakes the poll early.
    if (IsShutdown() || curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      break;
    }
  }
  // Ends a transfer still running, and lets the next Post add the same handle again.
  curl_multi_remove_handle(multi, curl);
  if (result != CURLE_OK) {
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
