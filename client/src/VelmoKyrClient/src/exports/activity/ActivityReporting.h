#pragma once

// What connects activity logging to the modelling system and the server: the handler that turns the
// hub's solver events into activities, the reporter that sends each report to the metering service, and
// the client's one logging session, begun by KYR_Initialize and ended by KYR_Finalize or KYR_Interrupt.

#include <functional>
#include <memory>

#include "common/RefCnt.h"
#include "exports/activity/ActivityLogging.h"
#include "velmoifc/SignalHub.h"

namespace velmokyr {
namespace client {

class DLLInstanceData;

namespace ActivityLogging {

// Subscribed with the hub while it lives: a solver event of kind 0 begins the activity "<solver> <version>",
// kind 1 ends it, other kinds do nothing. Made and destroyed on the modelling system's thread; the
// registration is removed before the handler goes.
class SolverInfoEventHandler {
public:
  explicit SolverInfoEventHandler(std::shared_ptr<IActivityLogger> logger);
  ~SolverInfoEventHandler();
  SolverInfoEventHandler(const SolverInfoEventHandler&) = delete;
  SolverInfoEventHandler& operator=(const SolverInfoEventHandler&) = delete;
  bool registered() const { return registration_ != nullptr; }

private:
  class VelmoEventHandler : public EventHandler<SolverInfoEvent> {
  public:
    explicit VelmoEventHandler(std::shared_ptr<IActivityLogger> logger) : logger_(std::move(logger)) {}
    void onEvent(SolverInfoEvent& event) override;

  private:
    std::shared_ptr<IActivityLogger> logger_;
  };
  std::unique_ptr<VelmoEventHandler> handler_;
  HandlerRegistration* registration_ = nullptr;
};

// Sends reports to the metering service of the client instance `find` gives (none: the report is
// dropped with an ERROR line). Never raises.
class KYRActivityReporter : public IActivityReporter {
public:
  using FindInstance = std::function<Common::SmartPtr<DLLInstanceData>()>;
  explicit KYRActivityReporter(FindInstance find);
  void reportActivity(const velmokyr::metering::SessionCharacteristics& characteristics,
                      const std::vector<SingleActivity>& activities) override;

  // The rules around one report's sending, at most two attempts: server error 200 in the first renews the
  // ticket (attempt's argument) and tries again; a lost connection calls `connectionLost` and tries again
  // while an attempt is left, and is dropped silently after the second; anything else is logged at ERROR.
  static void sendWithRetry(const std::function<void(bool renew)>& attempt, const std::function<void()>& connectionLost);

private:
  FindInstance find_;
};

}  // namespace ActivityLogging

// The client's activity logging: begun for the instance (5000 ms snapshots, 60000 ms reports) unless it
// runs already, ended with its final report. Without the model's name or version among the start-up
// arguments nothing is begun and DORVI::UserException 666 ("could not find appname" / "could not find
// appversion") goes to the caller, which fails the start.
void startClientActivityLogging(DLLInstanceData& instance);
void stopClientActivityLogging();

}  // namespace client
}  // namespace velmokyr
