// velmo-release: stands in for a modelling-system release started by the launcher.
//
// It writes its argument vector and environment to the file named by VELMO_RELEASE_RECORD, one entry a
// line ("arg <text>", "env <text>", then "ticket-user <name>" once it has taken the ticket), made under a
// temporary name and renamed into place when complete. VELMO_RELEASE_MODE chooses what it does:
//   take   (default) take the ticket from the block named after "_kyr-ticket", stay VELMO_RELEASE_STAY_MS
//   exit   end at once (code 3) without taking the ticket
//   host   be the modelling system with the application inside: run velmo-host (VELMO_HOST_PROGRAM) with the
//          stand-in engine (VELMO_HOST_ENGINE) and the client library from the "_kyr-dll-directory" folder;
//          the "_kyr-..." pairs become the model's start-up arguments and the model starts the library with
//          no password, so the library takes the ticket from the block itself. velmo-host's output goes to
//          the record file.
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

// A velmo-host command word: in double quotes, which such a word may not hold itself.
std::string quoted(const std::string& word) { return "\"" + word + "\""; }

// Replaces this process by velmo-host; returns only when that cannot be done.
int runHost(int argc, char** argv, const char* recordPath) {
  const char* host = std::getenv("VELMO_HOST_PROGRAM");
  const char* engine = std::getenv("VELMO_HOST_ENGINE");
  const char* temp = std::getenv("TMPDIR");
  if (host == nullptr || engine == nullptr || recordPath == nullptr) return 4;
  std::string endpoint, libraryFolder;
  std::string script = "string environment \"\"\nstring userName \"\"\n";
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string name = argv[i];
    if (name.rfind("_kyr-", 0) != 0) continue;
    const std::string value = argv[++i];
    if (name == "_kyr-endpoint") endpoint = value;
    if (name == "_kyr-dll-directory") libraryFolder = value;
    script += "argument " + name + " " + quoted(value) + "\n";
  }
  const std::string work = std::string(temp != nullptr ? temp : "/tmp") + "/velmo-release-" + std::to_string(getpid());
  script += "call KYR_Initialize " + quoted("t:" + endpoint) + " " + quoted("t:" + work) +
            " t: t: i:0 id:environment id:userName t:\nprint userName\ncall KYR_Finalize\n";
  const std::string scriptPath = work + ".txt";
  std::ofstream(scriptPath) << script;
  FILE* out = std::freopen(recordPath, "w", stdout);
  if (out == nullptr) return 4;
  const std::string client = libraryFolder + "/VelmoKyrClient.dll";
  execl(host, host, "--engine", engine, "--client", client.c_str(), "--script", scriptPath.c_str(),
        static_cast<char*>(nullptr));
  return 4;
}

int number(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? 0 : std::atoi(value);
}

}  // namespace

int main(int argc, char** argv) {
  const char* recordPath = std::getenv("VELMO_RELEASE_RECORD");
  const std::string mode = std::getenv("VELMO_RELEASE_MODE") ? std::getenv("VELMO_RELEASE_MODE") : "take";
  if (mode == "host") return runHost(argc, argv, recordPath);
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
