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
#include "launch/StarterAction.h"

namespace {

// The sign-in is not part of this program yet: a launch without a kept ticket ends as an unknown start-up
// failure, as any failure without a text of its own does.
bool signInNotAvailable(KYRLauncher::LaunchSettings&, KYRConnector::IMessenger& messenger) {
  messenger.onError(MsgLib::message(KYRMSG_KYRP_STARTERERR) + L": Unknown");
  messenger.onComplete(false);
  return false;
}

int launch(const KYRConnector::Model& model, KYRLauncher::LaunchSettings& settings,
           KYRConnector::IMessenger& messenger) {
  return KYRLauncher::runStarterAction(model.name, model.version, settings.endpoint, settings.ticket, messenger);
}

}  // namespace

int main(int argc, char** argv) {
  setlocale(LC_CTYPE, "");
  const std::vector<std::string> arguments(argv, argv + argc);
  const int code = KYRLauncher::runLauncher(arguments, STDIN_FILENO, {signInNotAvailable, launch});
  // Threads of loaded libraries may still run: no static destructor may race them.
  log4cxx::LogManager::shutdown();
  fflush(nullptr);
  _exit(code);
}
