#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace KYRConnector {

// What a launch reports while it runs. The worker thread calls it; `onComplete` is always its last call and
// returns 0 after success, 1 after failure (the worker's result).
class IMessenger {
public:
  virtual void progress(int percent) = 0;
  virtual void onProgress(const std::wstring& text) = 0;
  virtual int onComplete(bool success) = 0;
  virtual void onError(const std::wstring& text) = 0;

protected:
  ~IMessenger() = default;
};

}  // namespace KYRConnector

namespace KYRLauncher {

// The launch's progress, shared by the worker (through Messenger) and the user-interface thread (through
// ProgressController). Every field is read and written under `lock`.
struct ProgressState {
  std::mutex lock;
  std::wstring text;  // every reported line, each ending in "\r\n"
  std::wstring lastError;
  uint64_t changeCount = 0;  // moves on every report
  uint64_t shownCount = 0;   // the changeCount last shown
  int position = 0;          // percent
  bool done = false;
  bool succeeded = false;
};

// The messenger over one progress state, which it does not own and which must outlive it. Progress and error
// lines are also logged (on "VelmoKyrLauncherApp"), outside the lock, so a slow log never holds up the window.
class Messenger final : public KYRConnector::IMessenger {
public:
  explicit Messenger(ProgressState& state) : state_(state) {}

  void progress(int percent) override;
  void onProgress(const std::wstring& text) override;
  int onComplete(bool success) override;
  void onError(const std::wstring& text) override;

private:
  void appendLine(const std::wstring& text, bool error);

  ProgressState& state_;
};

// The closing lines of a launch.
extern const wchar_t* const kFinishedText;  // "Finished Successfully!"
extern const wchar_t* const kFailedText;    // "FAILED to launch VELMO KYR"

}  // namespace KYRLauncher
