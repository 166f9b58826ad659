#pragma once

// What the stand-in's tests share: the stand-in started in-process from the test fixture, and client cores
// that bind its services from the generated stubs with the version check.

#include <string>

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

}  // namespace standintest
