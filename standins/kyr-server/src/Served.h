#pragma once

// What every served interface of the stand-in shares: the journal entry of each call, the faults switched
// on for its methods, and the context (state, core) the implementations use. An implementation is a small
// class over the generated skeleton that notes its arguments through `arguments()`; Served<Impl> wraps its
// dispatch:
//
//   class MyServed : public velmokyr::area::MyServiceSkeleton, public kyrstandin::ServedBase { ... };
//   core.serve(new kyrstandin::Served<MyServed>(context));

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "DORVI/ICore.h"
#include "DORVI/IPacketExtractor.h"
#include "DORVI/IPacketInserter.h"
#include "DORVI/MethodInfo.h"
#include "Faults.h"
#include "Journal.h"
#include "State.h"

namespace kyrstandin {

class Retrievers;

// What the implementations share for one run.
struct Context {
  Context(State& state, Journal& journal, Faults& faults, DORVI::ICore& core, Retrievers& retrievers)
      : state(state), journal(journal), faults(faults), core(core), retrievers(retrievers) {}

  State& state;
  Journal& journal;
  Faults& faults;
  DORVI::ICore& core;
  Retrievers& retrievers;
  // Waits for late answers end early once the stand-in stops.
  std::mutex stopMutex;
  std::condition_variable stopped;
  bool stopping = false;
};

// The entry the current call adds to the journal; implementations note their arguments in it.
class CallNote {
public:
  void text(const char* name, const std::wstring& value);
  void value(const char* name, const nlohmann::json& value);
  // Noted as "****": passwords, tokens, keys.
  void secret(const char* name);
  // Noted by user and fingerprint; the fingerprint also becomes the call's "ticket".
  void ticket(const char* name, const KYRTicket& ticket);

  nlohmann::json arguments = nlohmann::json::object();
  std::string ticketUsed;
  std::string telemetry;
};

// Base of the implementations: the note of the call running on this thread.
class ServedBase {
protected:
  explicit ServedBase(Context& context) : context_(context) {}
  CallNote& arguments();
  Context& context_;
};

// Runs one served call with its fault and journal entry. `body` dispatches to the skeleton.
void runServedCall(Context& context, const char* service, const DORVI::MethodTable& table, int methodId,
                   DORVI::IPacketExtractor& extractor, const std::function<void()>& body);

template <class Impl>
class Served final : public Impl {
public:
  template <class... Args>
  explicit Served(Context& context, Args&&... args) : Impl(context, std::forward<Args>(args)...) {}

  void invoke(const int& methodId, DORVI::IPacketExtractor& extractor, DORVI::IPacketInserter& inserter) override {
    runServedCall(this->context_, this->getInterfaceName(), Impl::methodTable(), methodId, extractor,
                  [&] { Impl::invoke(methodId, extractor, inserter); });
  }
  // The tag a test scripted for this service, else the service's own.
  std::wstring getVersion() override {
    std::wstring scripted;
    if (this->context_.faults.versionAnswer(this->getInterfaceName(), scripted)) return scripted;
    return Impl::getVersion();
  }
  void notify(const int& methodId, DORVI::IPacketExtractor& extractor) override {
    runServedCall(this->context_, this->getInterfaceName(), Impl::methodTable(), methodId, extractor,
                  [&] { Impl::notify(methodId, extractor); });
  }
};

}  // namespace kyrstandin
