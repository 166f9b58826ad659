#include "Served.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>

#include "DORVI/Exception.h"
#include "DORVI/IConnection.h"
#include "DORVI/IPacket.h"
#include "DORVI/RemoteInvocationContext.h"
#include "Sockets.h"
#include "Text.h"
#include "common/Mask.h"
#include "tellum/SpanContextPropagator.h"

namespace kyrstandin {

namespace {

thread_local CallNote* currentNote = nullptr;

// Answers to this id reach nobody: a caller's ids count up from 1 and meet it only after 2^31 calls.
constexpr int kNobodyWaits = std::numeric_limits<int>::min();

// Swaps the answer being built for an empty one addressed to a caller that does not exist: the connection
// carries it and drops it, and the real caller hears nothing and waits out its own time-out. No dispatcher
// thread is held meanwhile, so a silent service still serves everything else. False outside a call with
// an answer.
bool withholdAnswer() {
  auto* current = dynamic_cast<DORVI::RemoteInvocationContext*>(DORVI::IRemoteInvocationContext::current());
  if (current == nullptr || current->getResponsePacket() == nullptr) return false;
  current->setResponsePacket(current->getDispatchContext()->createResponsePacket(kNobodyWaits));
  return true;
}

std::string methodName(const DORVI::MethodTable& table, int methodId) {
  for (const auto& entry : table) {
    if (entry.second->id == methodId) return entry.first;
  }
  return "#" + std::to_string(methodId);
}

}  // namespace

void CallNote::text(const char* name, const std::wstring& value) {
  arguments[name] = Common::maskSecrets(toUtf8(value));
}

void CallNote::value(const char* name, const nlohmann::json& value) { arguments[name] = value; }

void CallNote::secret(const char* name) { arguments[name] = Common::kSecretMask; }

void CallNote::ticket(const char* name, const KYRTicket& ticket) {
  const std::string fingerprint = ticketFingerprint(ticket.ticketHash);
  arguments[name] = {{"environment", toUtf8(ticket.user.environment)},
                     {"username", toUtf8(ticket.user.username)},
                     {"ticket", fingerprint}};
  if (ticketUsed.empty()) ticketUsed = fingerprint;
}

CallNote& ServedBase::arguments() {
  // Outside a served call (a direct call in a test) the notes go to a scratch note of the thread.
  thread_local CallNote scratch;
  if (currentNote == nullptr) {
    scratch = CallNote();
    return scratch;
  }
  currentNote->telemetry = tellum::SpanContextPropagator::getCurrentSpanContextIdentifier();
  return *currentNote;
}

void runServedCall(Context& context, const char* service, const DORVI::MethodTable& table, int methodId,
                   DORVI::IPacketExtractor& extractor, const std::function<void()>& body) {
  const std::string method = methodName(table, methodId);
  CallNote note;
  std::string outcome = "ok";
  // When the call came, on the machine's steady clock (a test in another process reads the same clock).
  const int64_t arrivedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
  context.journal.callStarted();
  struct Finish {
    Context& context;
    const char* service;
    const std::string& method;
    CallNote& note;
    std::string& outcome;
    int64_t arrivedMs;
    bool written = false;
    void write() {
      nlohmann::json entry = {{"service", service},     {"method", method},
                              {"arguments", note.arguments}, {"ticket", note.ticketUsed},
                              {"telemetry", note.telemetry}, {"outcome", outcome},
                              {"arrivedMs", arrivedMs}};
      context.journal.write(entry);
      written = true;
    }
    ~Finish() {
      currentNote = nullptr;
      if (!written) write();
      context.journal.callEnded();
    }
  } finish{context, service, method, note, outcome, arrivedMs};

  Fault fault = context.faults.take(service, method);
  if (fault.kind == Fault::Kind::None && method == "heartbeat") fault = context.faults.heartbeatFault();
  if (fault.kind == Fault::Kind::ServerError) {
    outcome = "error " + std::to_string(fault.code);
    throw DORVI::UserException(fault.code, fault.text.c_str(), false);
  }
  if (fault.kind == Fault::Kind::Late) {
    std::unique_lock<std::mutex> lock(context.stopMutex);
    context.stopped.wait_for(lock, std::min(fault.delay, Faults::kMaxDelay), [&] { return context.stopping; });
  }
  currentNote = &note;
  if (fault.kind == Fault::Kind::Silent) {
    // Whatever the call came to, no answer leaves, not even an error.
    try {
      body();
    } catch (const std::exception&) {
    }
    outcome = withholdAnswer() ? "unanswered" : "answered";
    return;
  }
  try {
    body();
  } catch (const DORVI::UserException& e) {
    outcome = "error " + std::to_string(e.getErrorCode());
    throw;
  } catch (const std::exception&) {
    outcome = "failed";
    throw;
  }
  if (fault.kind == Fault::Kind::Late) outcome = "late";
  if (fault.kind == Fault::Kind::Drop) {
    DORVI::IPacket* packet = extractor.getPacket();
    DORVI::IConnection* connection = packet != nullptr ? packet->getConnection() : nullptr;
    // Journalled before the cut: the caller sees the cut at once and may be through its next call before
    // this thread goes on. Should the cut fail, a second entry says so.
    outcome = "dropped";
    if (connection != nullptr) finish.write();
    const bool cut = connection != nullptr && cutConnection(*connection);
    if (!cut) {
      outcome = "drop failed";
      finish.written = false;
    }
    // The answer already written must not leave: the call ends in an error nobody receives.
    if (cut) throw std::runtime_error("the stand-in dropped the connection before answering");
  }
}

}  // namespace kyrstandin
