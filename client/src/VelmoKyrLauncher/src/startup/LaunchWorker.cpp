#include "startup/LaunchWorker.h"

#include <cwctype>

#include "startup/LaunchOptions.h"

namespace KYRLauncher {

namespace {

constexpr int kNoTicket = 2;

std::wstring schemeOf(const std::wstring& endpoint) {
  const size_t end = endpoint.find(L"://");
  if (end == std::wstring::npos) return std::wstring();
  std::wstring scheme = endpoint.substr(0, end);
  for (wchar_t& c : scheme) c = static_cast<wchar_t>(std::towlower(c));
  return scheme;
}

}  // namespace

std::wstring plainLogonRefusal(const LaunchSettings& settings) {
  if (settings.allowPlainLogon) return std::wstring();
  const std::wstring scheme = schemeOf(settings.endpoint);
  if (scheme != L"ws" && scheme != L"tcp") return std::wstring();
  return std::wstring(L"Sign-in refused: the endpoint ") + settings.endpoint +
         L" is not encrypted, so the password or the domain sign-in would travel in the clear. Use a wss:// or "
         L"ssl:// endpoint, or start with " + kOptAllowPlainLogon + L" to sign in over it anyway.";
}

bool makeModel(const LaunchSettings& settings, KYRConnector::Model& model) {
  model = KYRConnector::Model();
  if (settings.modelName.size() >= KYRConnector::Model::kLength ||
      settings.modelVersion.size() >= KYRConnector::Model::kLength)
    return false;
  settings.modelName.copy(model.name, settings.modelName.size());
  settings.modelVersion.copy(model.version, settings.modelVersion.size());
  return true;
}

int runLaunchWorker(LaunchSettings& settings, KYRConnector::IMessenger& messenger, const LaunchSteps& steps) {
  KYRConnector::Model model;
  if (!makeModel(settings, model)) {
    messenger.onError(L"Application name or version longer than " + std::to_wstring(KYRConnector::Model::kLength - 1) +
                      L" characters: '" + settings.modelName + L"' '" + settings.modelVersion + L"'");
    messenger.onComplete(false);
    return kNoTicket;
  }
  if (!settings.ticketKept) {
    const std::wstring refusal = plainLogonRefusal(settings);
    if (!refusal.empty()) {
      messenger.onError(refusal);
      messenger.onComplete(false);
      return kNoTicket;
    }
    if (!steps.signIn(settings, messenger)) return kNoTicket;
  }
  settings.ticketKept = false;
  return steps.launch(model, settings, messenger);
}

}  // namespace KYRLauncher
