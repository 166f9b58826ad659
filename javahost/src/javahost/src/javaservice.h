#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/RefCnt.h"
#include "net/IModule.h"
#include "platform/NetModule.h"
#include "net/TunnelNetwork.h"
#include "settings.h"
#include "svcrun/ServerApp.h"

namespace javahost {

class JavaInterface;

// The service that javahost runs: its start runs the Java program and then opens the configured tunnels
// through the network module; its stop ends the Java program first, then the tunnels and the network
// machinery. The network module is loaded only when a tunnel is configured, and stays loaded until the
// service is destroyed.
// Thread: start and stop on the runner's thread; the end the virtual machine may force (System.exit) comes
// on a thread of the machine and meets the stop under one lock.
class JavaService : public svcrun::IService {
public:
  // Failure: std::runtime_error "mbstowcs: conversion failed" for a name that is no text of the locale.
  explicit JavaService(const ServiceSettings& settings);
  ~JavaService() override;
  JavaService(const JavaService&) = delete;
  JavaService& operator=(const JavaService&) = delete;

  bool start(svcrun::IServiceControl* control) override { return initInstance(control); }
  virtual bool initInstance(svcrun::IServiceControl* control);
  void stop() override;
  // Writes the text and a line end to standard error.
  void reportError(const wchar_t* text) override;
  virtual const wchar_t* serviceName() const { return wideServiceName_.c_str(); }

  // Reactor and relay figures the tunnels run with.
  static constexpr int32_t kDeadSocketCheckInterval = 5000;
  static constexpr int32_t kDeadSocketTimeout = 300000;
  static constexpr int32_t kSelectTimeout = 20;
  static constexpr size_t kRelayBufferSize = 1048576;

private:
  bool startTunnels();
  // Closes the tunnels in start order, shuts the store down, stops the reactor and drops the factory.
  void closeTunnels();

  std::shared_ptr<JavaInterface> javaInterface_;
  ServiceSettings settings_;
  std::wstring wideServiceName_;
  Platform::Module<net::IModule> networkModule_;
  std::mutex networkMutex_;
  net::TunnelNetwork network_;
  std::vector<Common::SmartPtr<net::ITunnelService>> tunnels_;
};

}  // namespace javahost
