/*
 * Turns solver events into begins and ends on the activity logging service, and sends that
 * service's totals to the server's metering service. An event passes from the hub through the
 * handler to the service, whose reports come back through the reporter here, which asks the
 * instance for a ticket and a connection. One service and handler pair exists for the client, kept
 * under a mutex. Starting runs the service before subscribing to events, and stopping goes the
 * other way round.
 */
#include "exports/activity/ActivityReporting.h"

#include <mutex>
#include <stdexcept>

#include <log4cxx/logger.h>

#include "DORVI/Exception.h"
#include "KYRCommon/TextConversion.h"
#include "exports/HubSubscription.h"
#include "instance/DLLInstanceData.h"
#include "link/ClientLoggers.h"

namespace velmokyr {
namespace client {

namespace ActivityLogging {

namespace {

const log4cxx::LoggerPtr& handlerLogger() {
  static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("KYR.Client.SolverInfoEventHandler");
  return l;
}

const log4cxx::LoggerPtr& reporterLogger() {
  static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("KYR.KYRActivityReporter");
  return l;
}

}  // namespace

SolverInfoEventHandler::SolverInfoEventHandler(std::shared_ptr<IActivityLogger> logger)
    : handler_(new VelmoEventHandler(std::move(logger))) {
  // The hub is given a raw pointer, so handler_ has to exist before this and outlive the
  // registration.
  registration_ = subscribeToHub<SolverInfoEvent>(velmo(), handler_.get(), "SolverInfoEventHandler", "SolverInfoEventHandler",
                                                  handlerLogger());
}

SolverInfoEventHandler::~SolverInfoEventHandler() {
  if (registration_ != nullptr) {
    // Runs before handler_ is destroyed, as members go after the destructor body, so the hub is
    // not left with a dangling pointer.
    registration_->unregister();
    delete registration_;
  }
}

void SolverInfoEventHandler::VelmoEventHandler::onEvent(SolverInfoEvent& event) {
  // Begin and end build the same text, such as "cplex 12.1", which is what lets the service match
  // an end to its begin.
  const std::wstring name = event.getName() + L" " + event.getVersion();
  if (event.getKind() == 0) {
    logger_->beginActivity(name.c_str());
  } else if (event.getKind() == 1) {
    logger_->endActivity(name.c_str());
  }
}

KYRActivityReporter::KYRActivityReporter(FindInstance find) : find_(std::move(find)) {}

// Makes at most two attempts. A lost connection or a first error 200 leads to the second; other
// failures are logged and end it. So 200 then 200 logs one error, 500 logs at once without a
// retry, and a lost connection followed by 200 logs too, because the renewal is open to the first
// attempt only.
void KYRActivityReporter::sendWithRetry(const std::function<void(bool renew)>& attempt,
                                        const std::function<void()>& connectionLost) {
  bool renew = false;
  for (int made = 1; made <= 2; ++made) {
    try {
      attempt(renew);
      return;
    } catch (const DORVI::ConnectionLostException&) {
      // A failure while resetting is swallowed so that it doesn't cost the report its second
      // attempt.
      try {
        connectionLost();
      } catch (...) {
      }
      continue;  // after the second attempt the report is dropped without a line
    } catch (const DORVI::UserException& e) {
      if (made == 1 && e.getErrorCode() == 200) {
        renew = true;
        continue;
      }
      LOG4CXX_ERROR(reporterLogger(), "reportActivity: error: " << KYRCommon::wideStringToUtf8(e.whatW()));
    } catch (const DORVI::Exception& e) {
      LOG4CXX_ERROR(reporterLogger(), "reportActivity: error: " << KYRCommon::wideStringToUtf8(e.whatW()));
    } catch (const std::exception& e) {
      LOG4CXX_ERROR(reporterLogger(), "reportActivity: error: " << e.what());
    } catch (...) {
      LOG4CXX_ERROR(reporterLogger(), "reportActivity: unknown error ");
    }
    return;
  }
}

void KYRActivityReporter::reportActivity(const velmokyr::metering::SessionCharacteristics& characteristics,
                                         const std::vector<SingleActivity>& activities) {
  try {
    velmokyr::metering::SessionActivity record;
    record.characteristics = characteristics;
    for (const SingleActivity& a : activities) {
      velmokyr::metering::Activity activity;
      activity.name = a.name;
      activity.duration = a.duration;
      activity.peakMemory = a.peakMemory;
      record.activities.push_back(activity);
    }
    // Looked up once and held, so both attempts and the reset work on the same instance even if
    // the client's current one changes meanwhile.
    const Common::SmartPtr<DLLInstanceData> instance = find_();
    sendWithRetry(
        [&](bool renew) {
          // Thrown inside the attempt so that sendWithRetry logs it as an ordinary error and
          // doesn't try again.
          if (!instance) throw std::runtime_error("no client instance");
          // Ticket and service are asked for on every attempt, so the second one picks up a
          // renewed ticket or the state after resetConnection.
          const DLLInstanceData::Ticket ticket = instance->getTicket(renew);
          const ServerLink::MeteringService metering = instance->getMeteringService();
          if (!metering) throw std::runtime_error("no metering service");
          metering->onTelemetry(ticket, record);
        },
        [&] {
          if (instance) instance->resetConnection();
        });
  } catch (...) {
    // Reached when building the record or finding the instance fails; errors from sending are
    // dealt with in sendWithRetry.
    LOG4CXX_ERROR(reporterLogger(), "reportActivity: unknown error ");
  }
}

}  // namespace ActivityLogging

namespace {

struct ClientActivity {
  std::shared_ptr<ActivityLogging::ActivityLoggingService> service;
  std::unique_ptr<ActivityLogging::SolverInfoEventHandler> handler;
};

std::mutex activityMutex;
ClientActivity& clientActivity() {
  static ClientActivity activity;
  return activity;
}

}  // namespace

void startClientActivityLogging(DLLInstanceData& instance) {
  std::lock_guard<std::mutex> lock(activityMutex);
  ClientActivity& activity = clientActivity();
  // Characteristics are read before the service is stored, so a start that throws there leaves
  // this null and a later start can try again.
  if (activity.service) return;
  // A model without its name or version cannot be metered: the start fails before anything is made.
  const velmokyr::metering::SessionCharacteristics characteristics = instance.getSessionCharacteristics();
  activity.service = std::make_shared<ActivityLogging::ActivityLoggingService>(characteristics);
  // The reporter finds the instance anew for each report; logging stops before the instance is released.
  activity.service->start(5000, 60000, std::make_shared<ActivityLogging::KYRActivityReporter>(&DLLInstanceData::findInstance));
  // Subscribed last because start clears the table and stack, which would discard a solver run
  // begun earlier. The first report has already been through the reporter by now, as start sends
  // it on the calling thread.
  activity.handler.reset(new ActivityLogging::SolverInfoEventHandler(activity.service));
}

void stopClientActivityLogging() {
  ClientActivity ending;
  {
    std::lock_guard<std::mutex> lock(activityMutex);
    // Taken out under the mutex but stopped after it is released, so the join and the final report
    // don't hold up other callers. A second stop finds no service and returns.
    ending = std::move(clientActivity());
    clientActivity() = ClientActivity();
  }
  if (!ending.service) return;
  ending.handler.reset();  // no solver event reaches the service from here on
  ending.service->stop();
}

}  // namespace client
}  // namespace velmokyr
