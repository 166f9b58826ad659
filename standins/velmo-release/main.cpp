// velmo-release: stands in for a modelling-system release started by the launcher.
//
// It writes its argument vector and environment to the file named by VELMO_RELEASE_RECORD, one entry a
// line ("arg <text>", "env <text>", then "ticket-user <name>" once it has taken the ticket), made under a
// temporary name and renamed into place when complete. VELMO_RELEASE_MODE chooses what it does:
//   take   (default) take the ticket from the block named after "_kyr-ticket", stay VELMO_RELEASE_STAY_MS
//   exit   end at once (code 3) without taking the ticket
// VELMO_RELEASE_DELAY_MS delays the taking. Exit code 0 after taking, 2 when there was no ticket.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "common/RefCnt.h"
#include "DORVI/IConfig.h"
#include "DORVI/ICore.h"
#include "KYRCommon/TextConversion.h"
#include "KYRCommon/TicketSharedMemory.h"
#include "velmokyr/authentication/Records.h"

extern char** environ;

namespace {

int number(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? 0 : std::atoi(value);
}

}  // namespace

int main(int argc, char** argv) {
  const char* recordPath = std::getenv("VELMO_RELEASE_RECORD");
  const std::string mode = std::getenv("VELMO_RELEASE_MODE") ? std::getenv("VELMO_RELEASE_MODE") : "take";
  std::string record;
  std::string block;
  for (int i = 0; i < argc; ++i) {
    record += std::string("arg ") + argv[i] + "\n";
    if (std::string(argv[i]) == "_kyr-ticket" && i + 1 < argc) block = argv[i + 1];
  }
  for (char** e = environ; *e != nullptr; ++e) record += std::string("env ") + *e + "\n";

  int code = 3;
  if (mode != "exit") {
    std::this_thread::sleep_for(std::chrono::milliseconds(number("VELMO_RELEASE_DELAY_MS")));
    code = 2;
    try {
      Common::SmartPtr<DORVI::IConfig> config(DORVI::ICore::standardConfig());
      Common::SmartPtr<DORVI::ICore> core(DORVI::ICore::createInstance(nullptr, config.get()));
      velmokyr::authentication::KYRTicket ticket;
      KYRCommon::loadTicketFromSharedMemory(*core, KYRCommon::utf8StringToWide(block).c_str(), ticket);
      record += "ticket-user " + KYRCommon::wideStringToUtf8(ticket.user.username) + "\n";
      code = ticket.user.username.empty() ? 2 : 0;
      core->shutdown(true);
    } catch (const std::exception& e) {
      record += std::string("error ") + e.what() + "\n";
    }
  }
  if (recordPath != nullptr) {
    const std::string temporary = std::string(recordPath) + ".tmp";
    std::ofstream(temporary) << record;
    std::rename(temporary.c_str(), recordPath);
  }
  if (code == 0) std::this_thread::sleep_for(std::chrono::milliseconds(number("VELMO_RELEASE_STAY_MS")));
  return code;
}
