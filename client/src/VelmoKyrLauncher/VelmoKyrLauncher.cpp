// VelmoKyrLauncher: signs a desktop user in to the KYR server and starts a published application.

#include <unistd.h>

#include <log4cxx/logmanager.h>

#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "app/LauncherApp.h"
#include "launch/SignIn.h"
#include "launch/StarterAction.h"

namespace {

// A domain sign-in names the endpoint alone; a password sign-in all four.
bool signIn(KYRLauncher::LaunchSettings& settings, KYRConnector::IMessenger& messenger) {
  if (settings.logonMode == KYRLauncher::LogonMode::Domain) {
    return KYRConnector::getTicket(settings.endpoint, std::wstring(), std::wstring(), std::wstring(), settings.ticket,
                                   messenger);
  }
  return KYRConnector::getTicket(settings.endpoint, settings.environment, settings.username, settings.password,
                                 settings.ticket, messenger);
}

int launch(const KYRConnector::Model& model, KYRLauncher::LaunchSettings& settings,
           KYRConnector::IMessenger& messenger) {
  return KYRLauncher::runStarterAction(model.name, model.version, settings.endpoint, settings.ticket, messenger);
}

}  // namespace

int main(int argc, char** argv) {
  setlocale(LC_CTYPE, "");
  const std::vector<std::string> arguments(argv, argv + argc);
  const int code = KYRLauncher::runLauncher(arguments, STDIN_FILENO, {signIn, launch});
  // Threads of loaded libraries may still run: no static destructor may race them.
  log4cxx::LogManager::shutdown();
  fflush(nullptr);
  _exit(code);
}
