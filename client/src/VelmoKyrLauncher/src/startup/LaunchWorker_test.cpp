#include "startup/LaunchWorker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using KYRLauncher::LaunchSettings;

// A messenger that records its calls.
class RecordingMessenger : public KYRConnector::IMessenger {
public:
  void progress(int percent) override { calls.push_back("progress " + std::to_string(percent)); }
  void onProgress(const std::wstring& text) override { calls.push_back("line"); }
  int onComplete(bool success) override {
    calls.push_back(success ? "complete ok" : "complete failed");
    return success ? 0 : 1;
  }
  void onError(const std::wstring& text) override {
    calls.push_back("error");
    lastError = text;
  }
  std::vector<std::string> calls;
  std::wstring lastError;
};

TEST(LaunchWorkerTest, SignInOverAPlainEndpointIsRefusedUnlessAllowed) {
  const struct {
    const wchar_t* endpoint;
    bool allowed;
    bool ticketKept;
    bool refused;
  } cases[] = {
      {L"ws://kyr.example:8080", false, false, true},  {L"tcp://kyr.example:9000", false, false, true},
      {L"WS://kyr.example", false, false, true},       {L"wss://kyr.example:8443", false, false, false},
      {L"ssl://kyr.example:9001", false, false, false}, {L"ws://kyr.example:8080", true, false, false},
      {L"ws://kyr.example:8080", false, true, false},  {L"", false, false, false},
  };
  for (const auto& c : cases) {
    LaunchSettings settings;
    settings.endpoint = c.endpoint;
    settings.allowPlainLogon = c.allowed;
    settings.ticketKept = c.ticketKept;
    RecordingMessenger messenger;
    bool signedIn = false;
    bool launched = false;
    const KYRLauncher::LaunchSteps steps{[&](LaunchSettings&, KYRConnector::IMessenger&) { return signedIn = true; },
                                         [&](LaunchSettings&, KYRConnector::IMessenger& m) {
                                           launched = true;
                                           return m.onComplete(true);
                                         }};
    const int result = KYRLauncher::runLaunchWorker(settings, messenger, steps);
    if (c.refused) {
      EXPECT_EQ(result, 2);
      EXPECT_FALSE(signedIn);
      EXPECT_FALSE(launched);
      EXPECT_EQ(messenger.calls, (std::vector<std::string>{"error", "complete failed"}));
      EXPECT_NE(messenger.lastError.find(std::wstring(L"the endpoint ") + c.endpoint + L" is not encrypted"),
                std::wstring::npos);
      EXPECT_NE(messenger.lastError.find(L"--allowPlainLogon"), std::wstring::npos);
    } else {
      EXPECT_EQ(result, 0) << c.endpoint;
      EXPECT_EQ(signedIn, !c.ticketKept);
      EXPECT_TRUE(launched);
    }
  }
}

TEST(LaunchWorkerTest, AFailedSignInEndsTheWorkerWithoutALaunch) {
  LaunchSettings settings;
  settings.endpoint = L"wss://kyr.example";
  RecordingMessenger messenger;
  bool launched = false;
  const KYRLauncher::LaunchSteps steps{[](LaunchSettings&, KYRConnector::IMessenger& m) {
                                         m.onError(L"Application startup error: Unknown");
                                         m.onComplete(false);
                                         return false;
                                       },
                                       [&](LaunchSettings&, KYRConnector::IMessenger& m) {
                                         launched = true;
                                         return m.onComplete(true);
                                       }};
  EXPECT_EQ(KYRLauncher::runLaunchWorker(settings, messenger, steps), 2);
  EXPECT_FALSE(launched);
}

TEST(LaunchWorkerTest, AKeptTicketIsUsedOnceWithoutASignIn) {
  LaunchSettings settings;
  settings.ticketKept = true;
  RecordingMessenger messenger;
  bool keptDuringLaunch = true;
  const KYRLauncher::LaunchSteps steps{[](LaunchSettings&, KYRConnector::IMessenger&) -> bool {
                                         ADD_FAILURE() << "signed in";
                                         return false;
                                       },
                                       [&](LaunchSettings& s, KYRConnector::IMessenger& m) {
                                         keptDuringLaunch = s.ticketKept;
                                         return m.onComplete(false);
                                       }};
  EXPECT_EQ(KYRLauncher::runLaunchWorker(settings, messenger, steps), 1);
  EXPECT_FALSE(keptDuringLaunch);
}

}  // namespace
