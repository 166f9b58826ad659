#pragma once

// For tests: a messenger that keeps every call as one line of text, in order.

#include <string>
#include <vector>

#include "progress/Messenger.h"

namespace KYRLauncher {

class RecordingMessenger final : public KYRConnector::IMessenger {
public:
  void progress(int percent) override {
    percents.push_back(percent);
    lastPercent = percent;
  }
  void onProgress(const std::wstring& text) override { lines.push_back(text); }
  int onComplete(bool success) override {
    ++completions;
    succeeded = success;
    return success ? 0 : 1;
  }
  void onError(const std::wstring& text) override { errors.push_back(text); }

  std::vector<std::wstring> lines;
  std::vector<std::wstring> errors;
  std::vector<int> percents;
  int lastPercent = -1;
  int completions = 0;
  bool succeeded = false;
};

}  // namespace KYRLauncher
