#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace KYRLauncher {

// Receives the percentage of a download's announced length, 0 to 100.
using PercentFn = std::function<void(int)>;

// Bounds of one web download, so that a stalled or endless peer costs at most this much.
struct WebDownloadLimits {
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
  // The transfer is given up when it moves fewer than `lowSpeedBytes` a second for this long.
  std::chrono::seconds lowSpeedTime{60};
  long lowSpeedBytes = 1;
  uint64_t maxBytes = uint64_t(16) << 30;
};

// Fetches `url` (http or https, no redirect followed) into `path`, streaming the body to the file. An https
// server must present a certificate that the system's roots or the user's "ROOT" store (Platform::CertStore)
// vouch for. The body is read to its end and its size compared with the announced length: a body that
// ends early, or runs past the announced length or the bound, fails. Failures throw DORVI::Exception:
// "error: <status text> (<code>)" for any status other than 200 (the target is then not made),
// "error: <transfer error>" when the transfer breaks or comes up short, "error: cannot open '<path>' for
// writing" for an unusable target. The bytes written before a failure stay in `path`; the caller removes
// it. Progress ends with 100.
void downloadFromWeb(const std::wstring& url, const std::wstring& path, const PercentFn& progress,
                     const WebDownloadLimits& limits = WebDownloadLimits());

}  // namespace KYRLauncher
