#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "progress/Messenger.h"
#include "startup/LaunchSettings.h"

namespace KYRConnector {

// The application to start: at most 63 characters each, zero-terminated.
struct Model {
  static constexpr size_t kLength = 64;
  wchar_t name[kLength] = {};
  wchar_t version[kLength] = {};
};

}  // namespace KYRConnector

namespace KYRLauncher {

// Copies the settings' application name and version into the model. False, with the model left empty, when
// either does not fit: a cut name would start another application.
bool makeModel(const LaunchSettings& settings, KYRConnector::Model& model);

// Why a sign-in over the settings' endpoint is refused, empty when it may go ahead: a password or domain
// sign-in over an endpoint without encryption (ws://, tcp://) would hand the credentials to anyone on the
// way, so it needs the explicit permission of the command line.
std::wstring plainLogonRefusal(const LaunchSettings& settings);

// The two halves of a launch. `signIn` fills the settings' ticket (a domain sign-in uses the endpoint only)
// and has reported any failure, onComplete included, when it returns false. `launch` starts the application
// with the ticket and returns onComplete's result.
struct LaunchSteps {
  std::function<bool(LaunchSettings&, KYRConnector::IMessenger&)> signIn;
  std::function<int(const KYRConnector::Model&, LaunchSettings&, KYRConnector::IMessenger&)> launch;
};

// The worker's order: the model (an application name or version too long for it ends the launch at once),
// unless a ticket was kept the sign-in (refused over a plain endpoint without permission), then the launch.
// 2 when there was no ticket to launch with, else the launch's result.
int runLaunchWorker(LaunchSettings& settings, KYRConnector::IMessenger& messenger, const LaunchSteps& steps);

}  // namespace KYRLauncher
