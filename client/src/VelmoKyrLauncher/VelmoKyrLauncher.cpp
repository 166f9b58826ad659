// VelmoKyrLauncher: signs a desktop user in to the KYR server and starts a published application.

#include <unistd.h>

#include <log4cxx/logmanager.h>

#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "KYRCommon/MessageIds.h"
#include "KYRCommon/MsgLib.h"
#include "app/LauncherApp.h"

namespace {

// The sign-in and the launch procedure are not part of this program yet: a launch ends as an unknown
// start-up failure, as any failure without a text of its own does.
bool signInNotAvailable(KYRLauncher::LaunchSettings&, KYRConnector::IMessenger& messenger) {
  messenger.onError(MsgLib::message(KYRMSG_KYRP_STARTERERR) + L": Unknown");
  messenger.onComplete(false);
  return false;
}

int launchNotAvailable(const KYRConnector::Model&, KYRLauncher::LaunchSettings&,
                       KYRConnector::IMessenger& messenger) {
  messenger.onError(MsgLib::message(KYRMSG_KYRP_STARTERERR) + L": Unknown");
  return messenger.onComplete(false);
}

}  // namespace

int main(int argc, char** argv) {
  setlocale(LC_CTYPE, "");
  const std::vector<std::string> arguments(argv, argv + argc);
  const int code = KYRLauncher::runLauncher(arguments, STDIN_FILENO, {signInNotAvailable, launchNotAvailable});
  // Threads of loaded libraries may still run: no static destructor may race them.
  log4cxx::LogManager::shutdown();
  fflush(nullptr);
  _exit(code);
}
