#pragma once

// One service served on 127.0.0.1 under its registry name by a server core, and a client core of one
// encoding that binds it by that name with the version check, as the client does.

#include <string>

#include "DORVI/IConnectionService.h"
#include "DORVI/ICore.h"
#include "DORVI/IObjectRegister.h"
#include "DORVI/IObjectRegistrar.h"
#include "TestAuthenticationService.h"
#include "velmokyr/CallFrame.h"

namespace servicetest {

// Stub: the generated stub of the served interface (its registryName and versionTag name the service).
template <class Service, class Stub>
struct ServedService {
  explicit ServedService(const std::string& encoding)
      : server(authtest::makeCore(true, true)),
        client(authtest::makeCore(encoding == "binary", encoding != "rapidjson")),
        service(new Service()) {
    listen = server->startListenService("tcp://127.0.0.1:0", "");
    server->activate(service.get(), __FILE__, __LINE__);
    server->getObjectRegistrar()->registerObject(Stub::registryName, service.get());
    const std::string objectUri = listen->object2uri(service.get());
    objects = client->getRemoteObjectRegister(objectUri.substr(0, objectUri.find('?')).c_str(), "");
    stub = velmokyr::bindService<Stub>(*objects);
  }
  ~ServedService() {
    stub = nullptr;
    objects = nullptr;
    client->shutdown(true);
    endServer();
  }
  // Ends the serving side (once), which ends the client's connection to it.
  void endServer() {
    if (serverEnded) return;
    serverEnded = true;
    server->getObjectRegistrar()->unregisterObject(Stub::registryName);
    server->deactivate(service.get());
    listen->close();
    server->shutdown(true);
  }

  Common::SmartPtr<DORVI::ICore> server;
  Common::SmartPtr<DORVI::ICore> client;
  Common::SmartPtr<Service> service;
  Common::SmartPtr<DORVI::IConnectionService> listen;
  Common::SmartPtr<DORVI::IObjectRegister> objects;
  Common::SmartPtr<typename Stub::Interface> stub;
  bool serverEnded = false;
};

inline std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

}  // namespace servicetest
