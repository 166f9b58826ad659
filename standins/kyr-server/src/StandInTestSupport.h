#pragma once

// What the stand-in's tests share: the stand-in started in-process from the test fixture, and client cores
// that bind its services from the generated stubs with the version check.

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "DORVI/Exception.h"
#include "DORVI/IConfig.h"
#include "DORVI/ICore.h"
#include "DORVI/IObjectRegister.h"
#include "StandIn.h"
#include "velmokyr/CallFrame.h"
#include "velmokyr/authentication/Services.h"
#include "velmokyr/storage/Services.h"

namespace standintest {

using velmokyr::authentication::IKYRAuthenticationService;
using velmokyr::authentication::KYRAuthenticationServiceStub;
using velmokyr::authentication::KYRTicket;
using velmokyr::storage::IKYRStorageService;
using velmokyr::storage::KYRStorageServiceStub;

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

  Common::SmartPtr<DORVI::ICore> core;
  Common::SmartPtr<DORVI::IObjectRegister> objects;
};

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
