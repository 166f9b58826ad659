#pragma once

// What the stand-in's tests share: the stand-in started in-process from the test fixture, and client cores
// that bind its services from the generated stubs with the version check.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <cwchar>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "DORVI/Exception.h"
#include "DORVI/IConfig.h"
#include "DORVI/ICore.h"
#include "DORVI/IObjectRegister.h"
#include "StandIn.h"
#include "velmokyr/CallFrame.h"
#include "velmokyr/authentication/Services.h"
#include "velmokyr/messaging/Services.h"
#include "velmokyr/publishing/Services.h"
#include "velmokyr/service/Services.h"
#include "velmokyr/session/Services.h"
#include "velmokyr/storage/Services.h"

namespace standintest {

using velmokyr::authentication::IKYRAuthenticationService;
using velmokyr::authentication::KYRAuthenticationServiceStub;
using velmokyr::authentication::KYRTicket;
using velmokyr::storage::IKYRStorageService;
using velmokyr::storage::KYRStorageServiceStub;

// Runs a command line and gives its standard output and exit status.
inline int shell(const std::string& command, std::string* out = nullptr) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    if (out != nullptr) out->append(buffer, n);
  }
  const int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline velmokyr::publishing::KYRProject project(const wchar_t* name, const wchar_t* version) {
  velmokyr::publishing::KYRProject out;
  out.name = name;
  out.version = version;
  return out;
}

inline std::string testData(const std::string& name) { return std::string(KYR_STANDIN_TESTDATA) + "/" + name; }

inline kyrstandin::Options fixtureOptions() {
  kyrstandin::Options options;
  options.seed = kyrstandin::readSeed(testData("seed.json"));
  return options;
}

// A client core of its own with a short invocation time-out, connected to the stand-in's core.
struct Client {
  explicit Client(const std::string& uri, int timeoutMs = 5000, const std::string& options = std::string()) {
    Common::SmartPtr<DORVI::IConfig> config(DORVI::ICore::standardConfig());
    config->setInvocationTimeout(timeoutMs);
    core = Common::SmartPtr<DORVI::ICore>(DORVI::ICore::createInstance(nullptr, config.get()));
    objects = Common::SmartPtr<DORVI::IObjectRegister>(core->getRemoteObjectRegister(uri.c_str(), options.c_str()));
  }
  ~Client() {
    objects = nullptr;
    core->shutdown(true);
  }
  Common::SmartPtr<IKYRAuthenticationService> authentication() {
    return velmokyr::bindService<KYRAuthenticationServiceStub>(*objects);
  }
  Common::SmartPtr<IKYRStorageService> storage() { return velmokyr::bindService<KYRStorageServiceStub>(*objects); }
  Common::SmartPtr<velmokyr::session::IKYRSessionManagerService> sessions() {
    return velmokyr::bindService<velmokyr::session::KYRSessionManagerServiceStub>(*objects);
  }
  Common::SmartPtr<velmokyr::messaging::IKYRMessagingService> messaging() {
    return velmokyr::bindService<velmokyr::messaging::KYRMessagingServiceStub>(*objects);
  }
  Common::SmartPtr<velmokyr::service::IServiceStarterService> serviceStarter() {
    return velmokyr::bindService<velmokyr::service::ServiceStarterServiceStub>(*objects);
  }

  Common::SmartPtr<DORVI::ICore> core;
  Common::SmartPtr<DORVI::IObjectRegister> objects;
};

// The stand-in started from the fixture, and one client signed in as alice and as bob.
struct TwoUsers {
  TwoUsers() : client(standIn.uri()) {
    auto authentication = client.authentication();
    alice = authentication->Login(L"kyr.example", L"ROOT", L"alice", L"correct horse");
    bob = authentication->Login(L"kyr.example", L"ROOT", L"b\u00f6b", L"p\u00e4ss");
  }
  kyrstandin::StandIn standIn{fixtureOptions()};
  Client client;
  KYRTicket alice;
  KYRTicket bob;
};

// What a client's served object was told, in order, for a test to wait on within a bound.
class Events {
public:
  void add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  // The events once there are at least `count`, or as many as came within `wait`.
  std::vector<std::string> waitFor(size_t count, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, wait, [&] { return events_.size() >= count; });
    return events_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// A record's date text read as the client reads one ("%d-%d-%d %d:%d:%d", no time zone applied; the server
// writes UTC): seconds since the epoch, or -1 unless all six fields are there, time of day included.
inline int64_t clientDate(const std::wstring& text) {
  std::tm tm{};
  if (std::swscanf(text.c_str(), L"%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                   &tm.tm_sec) != 6) {
    return -1;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&tm));
}

inline int64_t secondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The code of the user exception a call ends in; -1 when it ends otherwise.
inline int userErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const DORVI::UserException& e) {
    return e.getErrorCode();
  }
  return -1;
}

// Serves a file held in memory in chunks.
class MemoryRetriever : public velmokyr::storage::FileRetrieverSkeleton {
public:
  explicit MemoryRetriever(std::string content, std::wstring name = L"model.bin")
      : content_(std::move(content)), name_(std::move(name)) {}
  int64_t GetSize() override { return static_cast<int64_t>(content_.size()); }
  std::wstring GetName() override { return name_; }
  std::vector<unsigned char> NextBytes() override {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t n = std::min<size_t>(256 * 1024, content_.size() - at_);
    std::vector<unsigned char> chunk(content_.begin() + at_, content_.begin() + at_ + n);
    at_ += n;
    return chunk;
  }
  void Close() override {}

private:
  const std::string content_;
  const std::wstring name_;
  std::mutex mutex_;
  size_t at_ = 0;
};

// Pulls a retriever to its end, bounded by its size.
inline std::string pull(velmokyr::storage::IFileRetriever& retriever) {
  const int64_t size = retriever.GetSize();
  std::string content;
  for (;;) {
    const std::vector<unsigned char> chunk = retriever.NextBytes();
    if (chunk.empty() || static_cast<int64_t>(content.size() + chunk.size()) > size) break;
    content.append(chunk.begin(), chunk.end());
  }
  retriever.Close();
  return content;
}

}  // namespace standintest
