// The hosted model of the hosted-session tests and the demo: a library that stands in the project's
// library folder under the client library's file name. The session host loads it there and registers its
// synchronisation object through it; every call goes on to the real client library, whose path this build
// knows. The stand-in engine loads the same file (VELMO_STANDIN_MODEL) when the project opens and hands it
// the command line: the library then gives the model its procedures and scripts them.
//
// The model's code as the environment scripts it:
//   kyr::KYRWorkerInitialization  the model starts the real client library (KYR_Initialize), which reads
//                                 the project's arguments from the engine, picks up the ticket from the
//                                 hand-over block they name and signs in; then a task of
//                                 HOSTED_MODEL_TASK_MS milliseconds starts (default 60000) and, unless
//                                 HOSTED_MODEL_FINISH is 0, the model ends the session through the real
//                                 client library (KYRT_FinishSession); with HOSTED_MODEL_INIT_ERROR set the
//                                 run fails with that error code and does nothing else
//   kyr::KYRWorkerFinalization    ends the client library (KYR_Finalize) and succeeds
//   plexa::api::RESTServiceHandler  its runs end as HOSTED_MODEL_REST lists ("189,189,0": two runs fail
//                                 with error 189, the third succeeds); without it every run succeeds
// With HOSTED_MODEL_RECORD naming a file, the opening writes there the command line it got; the worker
// initialisation adds "ticket: <environment>/<user>" for the user the client library hands back when it has
// started with the ticket from the hand-over block (or "ticket: none: <why>"), then one line per process,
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
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "KYRCommon/TextConversion.h"
#include "VelmoKyrClient/SynchronizationCallback.h"
#include "velmoifc/InterfaceFactory.h"

#define HOSTED_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr const char* kInitialization = "kyr::KYRWorkerInitialization";
constexpr const char* kFinalization = "kyr::KYRWorkerFinalization";
constexpr const char* kRestHandler = "plexa::api::RESTServiceHandler";

// The model's identifiers the client library writes the signed-in user into.
constexpr const char* kEnvironment = "kyr::Environment";
constexpr const char* kUserName = "kyr::UserName";

std::mutex hostMutex;
ISynchronizationCallback* host = nullptr;
// The project's "_kyr-" arguments on its command line, by name.
std::map<std::wstring, std::wstring> projectArguments;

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

std::wstring projectArgument(const wchar_t* name) {
  const auto found = projectArguments.find(name);
  return found != projectArguments.end() ? found->second : std::wstring();
}

// A text argument of the client library's exports: the engine's own text, wide for this engine.
char* engineText(const std::wstring& text) { return reinterpret_cast<char*>(const_cast<wchar_t*>(text.c_str())); }

// The text of a scalar string identifier of the model, read through a handle of its own.
std::string scalarText(velmoifc_2_21::iVelmoT<wchar_t>& engine, const wchar_t* name) {
  std::int32_t handle = 0;
  if (engine.VelmoIdentifierHandleCreate(name, nullptr, nullptr, 0, &handle) != 1) return std::string();
  std::vector<wchar_t> buffer(1024, L'\0');
  velmoifc_2_21::StringRecordT<wchar_t> record{static_cast<std::int32_t>(buffer.size()), buffer.data()};
  const bool read = engine.VelmoValueRetrieve(handle, nullptr, &record) == 1;
  engine.VelmoIdentifierHandleDelete(handle);
  buffer.back() = L'\0';
  return read ? KYRCommon::wideStringToUtf8(buffer.data()) : std::string();
}

// Gives a scalar string identifier of the model its text.
void assignText(velmoifc_2_21::iVelmoT<wchar_t>& engine, std::int32_t handle, std::wstring text) {
  velmoifc_2_21::StringRecordT<wchar_t> record{static_cast<std::int32_t>(text.size()), &text[0]};
  engine.VelmoValueAssign(handle, nullptr, &record);
}

// The model's start of the client library, as a model's code makes it: the user the project's arguments
// name, no password. The user the library hands back, or why it did not start.
std::string signIn() {
  auto initialize = client<int (*)(char*, char*, char*, char*, int, int, int, char*)>("KYR_Initialize");
  velmoifc_2_21::iVelmoT<wchar_t>* engine = velmoifc_2_21::GetIVelmoW(true, nullptr);
  if (initialize == nullptr || engine == nullptr) return "none: no client library or no engine";
  std::int32_t environment = 0;
  std::int32_t userName = 0;
  const std::wstring wideEnvironment = KYRCommon::utf8StringToWide(kEnvironment);
  const std::wstring wideUserName = KYRCommon::utf8StringToWide(kUserName);
  engine->VelmoIdentifierHandleCreate(wideEnvironment.c_str(), nullptr, nullptr, 0, &environment);
  engine->VelmoIdentifierHandleCreate(wideUserName.c_str(), nullptr, nullptr, 0, &userName);
  if (environment != 0) assignText(*engine, environment, projectArgument(L"_kyr-environment"));
  if (userName != 0) assignText(*engine, userName, projectArgument(L"_kyr-username"));
  const std::wstring endPoint = projectArgument(L"_kyr-endpoint");
  const std::wstring tempFolder = projectArgument(L"_kyr-tmpFolder");
  const std::wstring dllFolder = projectArgument(L"_kyr-dll-directory");
  const std::wstring none;
  const int started = initialize(engineText(endPoint), engineText(tempFolder), engineText(dllFolder), engineText(none), 0,
                                 environment, userName, engineText(none));
  if (environment != 0) engine->VelmoIdentifierHandleDelete(environment);
  if (userName != 0) engine->VelmoIdentifierHandleDelete(userName);
  if (started != 1) {
    int code = 0;
    if (auto lastError = client<int (*)(int*, int)>("KYR_GetLastError")) lastError(&code, 0);
    return "none: KYR_Initialize failed with error " + std::to_string(code);
  }
  return scalarText(*engine, wideEnvironment.c_str()) + "/" + scalarText(*engine, wideUserName.c_str());
}

// This process and its children, as the process list shows them to anyone.
void recordProcesses(const std::string& signedIn) {
  const char* record = std::getenv("HOSTED_MODEL_RECORD");
  if (record == nullptr || record[0] == '\0') return;
  std::ofstream out(record, std::ios::app);
  out << "ticket: " << signedIn << "\n";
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
  if (environmentNumber("HOSTED_MODEL_INIT_ERROR", 0) != 0) {
    recordProcesses("none: the initialisation fails");
    return 1;
  }
  recordProcesses(signIn());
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

std::int32_t workerFinalization(void*, std::int32_t) {
  if (auto finalize = client<int (*)()>("KYR_Finalize")) finalize();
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
  // The project's library is in memory once its project is open, as the modelling system loads a project's
  // libraries when it opens the project: this library stands for the client library, so the real one comes
  // with it. One that cannot be loaded fails the calls that need it, as before.
  clientLibrary();
  using Define = int (*)(const char*, const wchar_t*, int, const std::int32_t*, std::int32_t);
  using Hook = int (*)(const char*, std::int32_t (*)(void*, std::int32_t), void*);
  using Outcomes = void (*)(const char*, const std::int32_t*, int);
  using Identifier = int (*)(const char*, const wchar_t*, std::int32_t, std::int32_t, std::int32_t);
  auto define = reinterpret_cast<Define>(engine("StandIn_DefineProcedure"));
  auto hook = reinterpret_cast<Hook>(engine("StandIn_SetProcedureHook"));
  auto outcomes = reinterpret_cast<Outcomes>(engine("StandIn_SetProcedureOutcomes"));
  auto identifier = reinterpret_cast<Identifier>(engine("StandIn_DefineIdentifier"));
  if (define == nullptr || hook == nullptr || outcomes == nullptr || identifier == nullptr) return 0;
  identifier(kEnvironment, KYRCommon::utf8StringToWide(kEnvironment).c_str(), 0, 4, 0);
  identifier(kUserName, KYRCommon::utf8StringToWide(kUserName).c_str(), 0, 4, 0);
  define(kInitialization, L"kyr::KYRWorkerInitialization", 0, nullptr, 1);
  define(kFinalization, L"kyr::KYRWorkerFinalization", 0, nullptr, 1);
  define(kRestHandler, L"plexa::api::RESTServiceHandler", 0, nullptr, 1);
  hook(kInitialization, &workerInitialization, nullptr);
  hook(kFinalization, &workerFinalization, nullptr);
  if (const int code = environmentNumber("HOSTED_MODEL_INIT_ERROR", 0); code != 0) outcomes(kInitialization, &code, 1);
  const std::vector<std::int32_t> rest = environmentList("HOSTED_MODEL_REST");
  outcomes(kRestHandler, rest.data(), static_cast<int>(rest.size()));
  // Each "_kyr-" argument's value follows its name, as the modelling system hands project arguments on.
  std::wistringstream words(commandLine != nullptr ? commandLine : L"");
  for (std::wstring word; words >> word;) {
    std::wstring value;
    if (word.compare(0, 5, L"_kyr-") == 0 && words >> value) projectArguments[word] = value;
  }
  if (const char* record = std::getenv("HOSTED_MODEL_RECORD"); record != nullptr && record[0] != '\0') {
    std::ofstream(record, std::ios::trunc) << "command line: " << KYRCommon::wideStringToUtf8(commandLine != nullptr ? commandLine : L"")
                                           << "\n";
  }
  return 1;
}
