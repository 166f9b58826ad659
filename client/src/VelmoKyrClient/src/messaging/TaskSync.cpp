/*
 * Both acknowledgements take one path: copy the session reference, make the remote call through
 * callWithTicket, tell the host's object, clear the last error. The helper template absorbs a lost
 * connection, so the path still goes on to the host; another exception leaves before the host is
 * told. Ending the session uses neither the instance nor the server, just the shared host pointer.
 */
#include "messaging/TaskSync.h"

#include <log4cxx/logger.h>

#include <atomic>

#include "DORVI/Exception.h"
#include "instance/DLLInstanceData.h"
#include "instance/DLLInstanceData.h"
#include "link/TicketSource.h"
#include "messaging/MessagingState.h"

namespace velmokyr {
namespace client {

namespace {

// Not owned: nothing here deletes the object, so whoever sets it must keep it alive until it has
// been replaced and no call into it is still running.
std::atomic<ISynchronizationCallback*> hostCallback{nullptr};

log4cxx::LoggerPtr taskSyncLogger() {
  static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("KYR.Client.ClientService");
  return l;
}

// The session manager's call under the retry rule; a connection lost twice is only logged, as the host
// and the model go on either way and the next acknowledgement tries again.
template <class Call>
void tellSessionManager(DLLInstanceData& instance, const char* what, Call call) {
  try {
    callWithTicket(instance, call);
  } catch (const DORVI::ConnectionLostException& e) {
    LOG4CXX_WARN(taskSyncLogger(), what << " not delivered to the session manager: " << e.what());
  }
}

}  // namespace

void TaskSync::setCallback(ISynchronizationCallback* callback) { hostCallback.store(callback); }

ISynchronizationCallback* TaskSync::callback() { return hostCallback.load(); }

void TaskSync::ackStartedNewTask(DLLInstanceData& instance, int maxTaskTime) {
  const std::unique_ptr<velmokyr::session::KYRSession> session = instance.messaging().sessionReference();
  // Without a reference the last error also stays as it was, because the clearing at the end is
  // skipped.
  if (!session) return;
  LOG4CXX_TRACE(taskSyncLogger(), "Acknowledging start of new task, timeout=" << maxTaskTime);
  tellSessionManager(instance, "start of a new task", [&](const DLLInstanceData::Ticket& ticket) {
    instance.getSessionManagerService()->AckStartedNewTask(ticket, *session, maxTaskTime);
  });
  // Loaded once into a local, so a replacement between the test and the call cannot turn the
  // tested pointer into null.
  if (ISynchronizationCallback* host = callback()) host->StartedNewTask(maxTaskTime);
  instance.setLastError(0, L"");
}

void TaskSync::ackFinishedAllTasks(DLLInstanceData& instance) {
  const std::unique_ptr<velmokyr::session::KYRSession> session = instance.messaging().sessionReference();
  if (!session) return;
  LOG4CXX_TRACE(taskSyncLogger(), "Acknowledging finish of all available tasks");
  tellSessionManager(instance, "finish of all tasks", [&](const DLLInstanceData::Ticket& ticket) {
    instance.getSessionManagerService()->AckFinishedAllTasks(ticket, *session);
  });
  if (ISynchronizationCallback* host = callback()) host->FinishedAllTasks();
  instance.setLastError(0, L"");
}

int TaskSync::finishSession() {
  if (ISynchronizationCallback* host = callback()) host->FinishedAllTasks();
  return 0;
}

}  // namespace client
}  // namespace velmokyr
