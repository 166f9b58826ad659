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
                                         [&](const KYRConnector::Model&, LaunchSettings&, KYRConnector::IMessenger& m) {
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
                                       [&](const KYRConnector::Model&, LaunchSettings&, KYRConnector::IMessenger& m) {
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
                                       [&](const KYRConnector::Model&, LaunchSettings& s, KYRConnector::IMessenger& m) {
                                         keptDuringLaunch = s.ticketKept;
                                         return m.onComplete(false);
                                       }};
  EXPECT_EQ(KYRLauncher::runLaunchWorker(settings, messenger, steps), 1);
  EXPECT_FALSE(keptDuringLaunch);
}

TEST(LaunchWorkerTest, TheModelTakesAtMostSixtyThreeCharactersEach) {
  struct Case {
    size_t nameLength;
    size_t versionLength;
    bool fits;
  };
  for (const Case& c : {Case{63, 63, true}, Case{0, 0, true}, Case{64, 1, false}, Case{1, 64, false}}) {
    LaunchSettings settings;
    settings.modelName = std::wstring(c.nameLength, L'n');
    settings.modelVersion = std::wstring(c.versionLength, L'v');
    settings.ticketKept = true;
    RecordingMessenger messenger;
    std::wstring launchedName;
    const KYRLauncher::LaunchSteps steps{nullptr, [&](const KYRConnector::Model& model, LaunchSettings&,
                                                      KYRConnector::IMessenger& m) {
                                           launchedName = model.name;
                                           return m.onComplete(true);
                                         }};
    const int result = KYRLauncher::runLaunchWorker(settings, messenger, steps);
    if (c.fits) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(launchedName, settings.modelName);
    } else {
      EXPECT_EQ(result, 2);
      EXPECT_EQ(messenger.calls, (std::vector<std::string>{"error", "complete failed"}));
      EXPECT_EQ(messenger.lastError.rfind(L"Application name or version longer than 63 characters: ", 0), 0u);
    }
  }
}

}  // namespace
