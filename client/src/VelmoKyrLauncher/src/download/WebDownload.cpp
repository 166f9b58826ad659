/*
 * Streams one HTTP or HTTPS body into a file through libcurl and reports failures as
 * DORVI::Exception. downloadFromWeb sets the options and blocks in curl_easy_perform, while
 * libcurl calls back for header lines, body pieces and the TLS context. The header and body
 * callbacks share one Transfer record, and the body callback stops the transfer by returning a
 * short count. Once the transfer is over, that record is judged in a fixed order, specific causes
 * before libcurl's general result.
 */
#include "download/WebDownload.h"

#include <curl/curl.h>
#include <log4cxx/logger.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <sstream>

#include "DORVI/Exception.h"
#include "KYRCommon/TextConversion.h"
#include "net/Exception.h"
#include "net/URI.h"
#include "platform/CertStore.h"

namespace KYRLauncher {

namespace {

log4cxx::LoggerPtr webDownloadLoader() { return log4cxx::Logger::getLogger("KYR.Loader"); }

[[noreturn]] void fail(const std::string& text) { throw DORVI::Exception(text.c_str(), true); }

// Lives on the stack of downloadFromWeb; the callbacks reach it through their user pointer. An
// `announced` of -1 means that the length is unknown, which is also how libcurl reports it. The
// record has no destructor, so whoever ends the transfer must close `file`.
struct Transfer {
  CURL* curl = nullptr;
  std::string path;
  FILE* file = nullptr;
  bool openFailed = false;
  bool overBound = false;
  uint64_t maxBytes = 0;
  uint64_t received = 0;
  curl_off_t announced = -1;
  std::string statusText;
  const PercentFn* progress = nullptr;
  int lastPercent = -1;

  // Stays 0 until a response has arrived, which tells a failed connection from an error answer.
  long status() const {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
};

// Keeps the reason phrase of the last status line (a 100 Continue is followed by the real one).
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  // libcurl passes the line without a terminating zero, so its length has to be given.
  const std::string line(data, size * count);
  if (line.compare(0, 5, "HTTP/") == 0) {
    // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so the text starts at 13. A status
    // line without a second space gives an empty text.
    const size_t codeAt = line.find(' ');
    const size_t textAt = codeAt == std::string::npos ? std::string::npos : line.find(' ', codeAt + 1);
    std::string text = textAt == std::string::npos ? std::string() : line.substr(textAt + 1);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    transfer.statusText = text;
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (transfer.status() != 200) return 0;  // nothing of an error answer reaches the target
  // The file is opened with the first body piece of a 200 answer, so a refused connection or an
  // error status makes no target.
  if (transfer.file == nullptr) {
    transfer.file = std::fopen(transfer.path.c_str(), "wb");
    if (transfer.file == nullptr) {
      transfer.openFailed = true;
      return 0;
    }
    curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &transfer.announced);
  }
  // Tested before writing, so no byte past the bound reaches the file. With a bound of 100000,
  // 98304 bytes received and a piece of 4096, the sum is 102400 and the whole piece is refused.
  if (transfer.received + bytes > transfer.maxBytes ||
      (transfer.announced >= 0 && transfer.received + bytes > static_cast<uint64_t>(transfer.announced))) {
    transfer.overBound = true;
    return 0;
  }
  if (std::fwrite(data, 1, bytes, transfer.file) != bytes) return 0;
  transfer.received += bytes;
  // Without an announced length there is nothing to divide by, and the caller hears only the final
  // 100.
  if (transfer.announced > 0 && *transfer.progress) {
    // The cast cuts the fraction off: 70000 of 200000 bytes gives 35, and 199999 of 200000 still
    // gives 99.
    const int percent = static_cast<int>(static_cast<double>(transfer.received) * 100.0 /
                                         static_cast<double>(transfer.announced));
    if (percent != transfer.lastPercent) {
      transfer.lastPercent = percent;
      (*transfer.progress)(percent);
    }
  }
  return bytes;
}

// An https server is trusted as everywhere else in the product: the system's roots (which the transfer
// library loads itself) and the roots the user added to the "ROOT" store.
CURLcode addUserRoots(CURL*, void* sslContext, void*) {
  const Platform::CertStore userRoots("", Platform::CertStore::userFolder("ROOT"));
  // Without a user store the transfer goes on with the roots already in the context.
  if (!userRoots.isOpen()) return CURLE_OK;
  X509_STORE* trust = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  for (const Platform::StoredCertificate& stored : userRoots.certificates()) {
    // d2i_X509 moves the pointer it is given, so it gets a local one.
    const unsigned char* der = stored.der.data();
    X509* certificate = d2i_X509(nullptr, &der, static_cast<long>(stored.der.size()));
    if (certificate == nullptr) continue;
    X509_STORE_add_cert(trust, certificate);
    // The store holds its own reference to the certificate, so this one has to be released.
    X509_free(certificate);
  }
  // A certificate that did not parse leaves entries in OpenSSL's error queue for this thread,
  // where they could be mistaken for an error of the handshake that follows.
  ERR_clear_error();
  return CURLE_OK;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

}  // namespace

void downloadFromWeb(const std::wstring& url, const std::wstring& path, const PercentFn& progress,
                     const WebDownloadLimits& limits) {
  // The static runs the global set-up once, even when several threads arrive together, and keeps
  // its result, so after a failure later calls fail as well.
  static const CURLcode globalInit = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (globalInit != CURLE_OK) fail(std::string("error: ") + curl_easy_strerror(globalInit));

  std::string uri;
  try {
    uri = net::URI::FromString(KYRCommon::wideStringToUtf8(url)).ToString();
  } catch (const net::Exception& e) {
    fail(std::string("error: ") + e.what());
  }
  const auto start = std::chrono::steady_clock::now();

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) fail("error: cannot start a transfer");
  Transfer transfer;
  transfer.curl = curl.get();
  transfer.path = KYRCommon::wideStringToUtf8(path);
  transfer.maxBytes = limits.maxBytes;
  transfer.progress = &progress;
  // Starts empty, so that a transfer error without a detailed text can be recognised below and
  // gets the general one.
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl.get(), CURLOPT_URL, uri.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect thus arrives as its own status, such as 302, and fails like other answers that are
  // not 200.
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connectTimeout.count()));
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.lowSpeedTime.count()));
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytes);
  curl_easy_setopt(curl.get(), CURLOPT_BUFFERSIZE, 512L * 1024L);
  curl_easy_setopt(curl.get(), CURLOPT_SSL_CTX_FUNCTION, addUserRoots);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &transfer);
  const CURLcode result = curl_easy_perform(curl.get());

  const long status = transfer.status();
  bool closed = true;
  // Closed before the first fail below can throw, or the handle would leak. fclose also flushes
  // the last buffered bytes, so a full disk may show only here.
  if (transfer.file != nullptr) closed = std::fclose(transfer.file) == 0;
  transfer.file = nullptr;
  // Comes before `result`, because onBody refuses the body of an error answer and libcurl then
  // reports a mere write error. Status 0 means that no answer came and leaves the verdict to
  // `result`.
  if (status != 0 && status != 200) fail("error: " + transfer.statusText + " (" + std::to_string(status) + ")");
  // This cause and the bound below also end in libcurl's write error, so they too are looked at
  // before `result`.
  if (transfer.openFailed) fail("error: cannot open '" + transfer.path + "' for writing");
  if (transfer.overBound) {
    fail("error: the body runs past " + std::to_string(transfer.announced >= 0 ? uint64_t(transfer.announced)
                                                                               : transfer.maxBytes) +
         " bytes");
  }
  if (result != CURLE_OK) fail(std::string("error: ") + (errorText[0] ? errorText : curl_easy_strerror(result)));
  if (!closed) fail("error: cannot write '" + transfer.path + "'");
  if (transfer.announced >= 0 && transfer.received != static_cast<uint64_t>(transfer.announced)) {
    fail("error: received " + std::to_string(transfer.received) + " of " + std::to_string(transfer.announced) +
         " bytes");
  }
  // onBody is not called for an empty body, so the file has not been opened yet.
  if (transfer.received == 0) {
    // An empty body still makes its (empty) file.
    FILE* empty = std::fopen(transfer.path.c_str(), "wb");
    if (empty == nullptr) fail("error: cannot open '" + transfer.path + "' for writing");
    std::fclose(empty);
  }
  // Needed when no length was announced; otherwise the caller may hear 100 twice.
  if (progress) progress(100);

  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  const double seconds = static_cast<double>(elapsed.count()) / 1000.0;
  const double kilobytes = static_cast<double>(transfer.received) / 1024.0;
  std::ostringstream line;
  line << "downloadFromWeb( ... , fullPath = '" << transfer.path << "', ... ) Transmitted "
       << static_cast<int64_t>(kilobytes) << " KB in " << seconds << " seconds ( " << kilobytes / seconds << " KB/s)";
  LOG4CXX_INFO(webDownloadLoader(), line.str());
}

}  // namespace KYRLauncher
