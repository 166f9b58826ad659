// The hosted model of the hosted-session tests and the demo: a library that stands in the project's
// library folder under the client library's file name. The session host loads it there and registers its
// synchronisation object through it; every call goes on to the real client library, whose path this build
// knows. The stand-in engine loads the same file (VELMO_STANDIN_MODEL) when the project opens and hands it
// the command line: the library then gives the model its procedures and scripts them.
//
// The model's code as the environment scripts it:
//   kyr::KYRWorkerInitialization  a task of HOSTED_MODEL_TASK_MS milliseconds starts (default 60000), then,
//                                 unless HOSTED_MODEL_FINISH is 0, the model ends the session through the
//                                 real client library (KYRT_FinishSession); with HOSTED_MODEL_INIT_ERROR set
//                                 the run fails with that error code and does nothing else
//   kyr::KYRWorkerFinalization    succeeds
//   plexa::api::RESTServiceHandler  its runs end as HOSTED_MODEL_REST lists ("189,189,0": two runs fail
//                                 with error 189, the third succeeds); without it every run succeeds
// With HOSTED_MODEL_RECORD naming a file, the opening writes there the command line it got; the worker
// initialisation adds "ticket: <environment>/<user>" for the ticket it picked up from the hand-over block
// the command line names (as the client library does when it starts), then one line per process,
// "process <pid>: <argument vector>", for the host and every child it has.
//
// The task start is told to the host's object directly, as the client library tells it when a request of
// a client reaches the model; the end goes through the client library.
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "DORVI/IConfig.h"
#include "DORVI/ICore.h"
#include "KYRCommon/TextConversion.h"
#include "KYRCommon/TicketSharedMemory.h"
#include "VelmoKyrClient/SynchronizationCallback.h"
#include "velmokyr/authentication/Records.h"

#define HOSTED_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr const char* kInitialization = "kyr::KYRWorkerInitialization";
constexpr const char* kFinalization = "kyr::KYRWorkerFinalization";
constexpr const char* kRestHandler = "plexa::api::RESTServiceHandler";

std::mutex hostMutex;
ISynchronizationCallback* host = nullptr;
// The name of the ticket hand-over block on the project's command line.
std::wstring ticketBlock;

void* clientLibrary() {
  static void* library = dlopen(HOSTED_CLIENT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  return library;
}

template <class F>
F client(const char* name) {
  void* library = clientLibrary();
  return library != nullptr ? reinterpret_cast<F>(dlsym(library, name)) : nullptr;
}

int environmentNumber(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && text[0] != '\0' ? std::atoi(text) : fallback;
}

std::vector<std::int32_t> environmentList(const char* name) {
  std::vector<std::int32_t> numbers;
  const char* text = std::getenv(name);
  std::stringstream in(text != nullptr ? text : "");
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) numbers.push_back(std::atoi(item.c_str()));
  return numbers;
}

// A process's argument vector with its separators shown as blanks.
std::string argumentVector(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (char& c : text)
    if (c == '\0') c = ' ';
  return text;
}

// The ticket from the hand-over block, as the client library picks it up; whose it is, or why there is none.
std::string pickUpTicket() {
  if (ticketBlock.empty()) return "no block named";
  try {
    Common::SmartPtr<DORVI::IConfig> config(DORVI::ICore::standardConfig());
    Common::SmartPtr<DORVI::ICore> core(DORVI::ICore::createInstance(nullptr, config.get()));
    velmokyr::authentication::KYRTicket ticket;
    KYRCommon::loadTicketFromSharedMemory(*core, ticketBlock.c_str(), ticket);
    KYRCommon::closeTicketSharedMemory(ticketBlock.c_str());
    core->shutdown(false);
    return KYRCommon::wideStringToUtf8(ticket.user.environment) + "/" + KYRCommon::wideStringToUtf8(ticket.user.username);
  } catch (const std::exception& e) {
    return std::string("none: ") + e.what();
  }
}

// This process and its children, as the process list shows them to anyone.
void recordProcesses() {
  const char* record = std::getenv("HOSTED_MODEL_RECORD");
  if (record == nullptr || record[0] == '\0') return;
  std::ofstream out(record, std::ios::app);
  out << "ticket: " << pickUpTicket() << "\n";
  const std::string self = std::to_string(::getpid());
  out << "process " << self << ": " << argumentVector(self) << "\n";
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    std::getline(stat, line);
    // The parent is the second field after the command's closing parenthesis.
    const size_t close = line.rfind(')');
    std::istringstream fields(close == std::string::npos ? std::string() : line.substr(close + 1));
    std::string state, parent;
    fields >> state >> parent;
    if (parent == self) out << "process " << pid << ": " << argumentVector(pid) << "\n";
  }
  ::closedir(proc);
}

std::int32_t workerInitialization(void*, std::int32_t) {
  recordProcesses();
  if (environmentNumber("HOSTED_MODEL_INIT_ERROR", 0) != 0) return 1;
  ISynchronizationCallback* callback;
  {
    std::lock_guard<std::mutex> hold(hostMutex);
    callback = host;
  }
  if (callback != nullptr) callback->StartedNewTask(environmentNumber("HOSTED_MODEL_TASK_MS", 60000));
  if (environmentNumber("HOSTED_MODEL_FINISH", 1) != 0) {
    if (auto finish = client<int (*)()>("KYRT_FinishSession")) finish();
  }
  return 1;
}

}  // namespace

HOSTED_EXPORT int KYRSession_SetSynchronizationCallback(ISynchronizationCallback* callback) {
  auto set = client<int (*)(ISynchronizationCallback*)>("KYRSession_SetSynchronizationCallback");
  if (set == nullptr) return -1;
  {
    std::lock_guard<std::mutex> hold(hostMutex);
    host = callback;
  }
  return set(callback);
}

HOSTED_EXPORT int KYRT_FinishSession() {
  auto finish = client<int (*)()>("KYRT_FinishSession");
  return finish != nullptr ? finish() : -1;
}

HOSTED_EXPORT int StandInModel_Open(const wchar_t* commandLine, void* (*engine)(const char*)) {
  using Define = int (*)(const char*, const wchar_t*, int, const std::int32_t*, std::int32_t);
  using Hook = int (*)(const char*, std::int32_t (*)(void*, std::int32_t), void*);
  using Outcomes = void (*)(const char*, const std::int32_t*, int);
  auto define = reinterpret_cast<Define>(engine("StandIn_DefineProcedure"));
  auto hook = reinterpret_cast<Hook>(engine("StandIn_SetProcedureHook"));
  auto outcomes = reinterpret_cast<Outcomes>(engine("StandIn_SetProcedureOutcomes"));
  if (define == nullptr || hook == nullptr || outcomes == nullptr) return 0;
  define(kInitialization, L"kyr::KYRWorkerInitialization", 0, nullptr, 1);
  define(kFinalization, L"kyr::KYRWorkerFinalization", 0, nullptr, 1);
  define(kRestHandler, L"plexa::api::RESTServiceHandler", 0, nullptr, 1);
  hook(kInitialization, &workerInitialization, nullptr);
  if (const int code = environmentNumber("HOSTED_MODEL_INIT_ERROR", 0); code != 0) outcomes(kInitialization, &code, 1);
  const std::vector<std::int32_t> rest = environmentList("HOSTED_MODEL_REST");
  outcomes(kRestHandler, rest.data(), static_cast<int>(rest.size()));
  // The block's name follows its argument name, as the modelling system hands project arguments on.
  std::wistringstream words(commandLine != nullptr ? commandLine : L"");
  for (std::wstring word; words >> word;)
    if (word == L"_kyr-ticket" && words >> word) ticketBlock = word;
  if (const char* record = std::getenv("HOSTED_MODEL_RECORD"); record != nullptr && record[0] != '\0') {
    std::ofstream(record, std::ios::trunc) << "command line: " << KYRCommon::wideStringToUtf8(commandLine != nullptr ? commandLine : L"")
                                           << "\n";
  }
  return 1;
}
