#pragma once

#include <string>

#include "download/WebDownload.h"
#include "launch/LibraryUpdate.h"
#include "launch/VelmoStart.h"
#include "progress/Messenger.h"
#include "signature/EmbeddedSignature.h"
#include "ticket/Ticket.h"

namespace KYRLauncher {

// What a launch may be given besides its inputs; the defaults are the program's.
struct StarterSettings {
  PickUpWait pickUp;
  SignaturePolicy signature = SignaturePolicy::fromEnvironment();
  WebDownloadLimits web;
  std::chrono::milliseconds libraryLockWait{std::chrono::minutes(10)};
};

// The launch procedure: the local folders, the server's run details for the application, the release
// (checked before every start), the packed application, the client library, the library reference, the
// ticket hand-over block, then the modelling system's start and the wait for it to take the ticket. Every
// step reports a line through the messenger, every failure its text through onError; the result is what
// the final onComplete returns. Never throws. The hand-over block is removed on every path.
int runStarterAction(const std::wstring& modelName, const std::wstring& modelVersion, const std::wstring& endpoint,
                     const Ticket& ticket, KYRConnector::IMessenger& messenger,
                     const StarterSettings& settings = StarterSettings());

}  // namespace KYRLauncher
