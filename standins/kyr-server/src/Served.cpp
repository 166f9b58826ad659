#include "Served.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "DORVI/Exception.h"
#include "DORVI/IConnection.h"
#include "DORVI/IPacket.h"
#include "Text.h"
#include "common/Mask.h"
#include "tellum/SpanContextPropagator.h"

namespace kyrstandin {

namespace {

thread_local CallNote* currentNote = nullptr;

// "tcp://127.0.0.1:4711/anything" -> the IPv4 address and port; false for any other form.
bool parseEndPoint(const std::string& uri, sockaddr_in& out) {
  const size_t scheme = uri.find("://");
  if (scheme == std::string::npos) return false;
  std::string rest = uri.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const size_t colon = rest.rfind(':');
  if (colon == std::string::npos) return false;
  std::memset(&out, 0, sizeof out);
  out.sin_family = AF_INET;
  std::string host = rest.substr(0, colon);
  if (host == "localhost") host = "127.0.0.1";
  if (inet_pton(AF_INET, host.c_str(), &out.sin_addr) != 1) return false;
  const long port = std::strtol(rest.c_str() + colon + 1, nullptr, 10);
  if (port <= 0 || port > 65535) return false;
  out.sin_port = htons(static_cast<uint16_t>(port));
  return true;
}

bool sameEndPoint(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// Cuts the connection under the core's feet: the socket whose two ends are the connection's is shut down,
// which the reactor sees as the peer going away, as a crashed server or a broken network would look to the
// client. The descriptor itself stays the reactor's to close. False when no such socket is found.
// Other components close and reuse descriptors while this looks: a descriptor that is gone or another
// socket fails the queries or the match, and only the live connection being served has this pair of ends,
// so the shutdown cannot reach anything else.
bool cutConnection(DORVI::IConnection& connection) {
  sockaddr_in local{};
  sockaddr_in remote{};
  if (!parseEndPoint(connection.getLocalURI(), local) || !parseEndPoint(connection.getRemoteURI(), remote)) {
    return false;
  }
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return false;
  bool cut = false;
  while (dirent* entry = ::readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(fds)) continue;
    sockaddr_in mine{};
    sockaddr_in theirs{};
    socklen_t length = sizeof mine;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&mine), &length) != 0 ||
        mine.sin_family != AF_INET) {
      continue;
    }
    length = sizeof theirs;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&theirs), &length) != 0) continue;
    if (sameEndPoint(mine, local) && sameEndPoint(theirs, remote)) {
      ::shutdown(static_cast<int>(fd), SHUT_RDWR);
      cut = true;
    }
  }
  ::closedir(fds);
  return cut;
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
  context.journal.callStarted();
  struct Finish {
    Context& context;
    const char* service;
    const std::string& method;
    CallNote& note;
    std::string& outcome;
    ~Finish() {
      currentNote = nullptr;
      nlohmann::json entry = {{"service", service},     {"method", method},
                              {"arguments", note.arguments}, {"ticket", note.ticketUsed},
                              {"telemetry", note.telemetry}, {"outcome", outcome}};
      context.journal.write(entry);
      context.journal.callEnded();
    }
  } finish{context, service, method, note, outcome};

  const Fault fault = context.faults.take(service, method);
  if (fault.kind == Fault::Kind::ServerError) {
    outcome = "error " + std::to_string(fault.code);
    throw DORVI::UserException(fault.code, fault.text.c_str(), false);
  }
  if (fault.kind == Fault::Kind::Late) {
    std::unique_lock<std::mutex> lock(context.stopMutex);
    context.stopped.wait_for(lock, std::min(fault.delay, Faults::kMaxDelay), [&] { return context.stopping; });
  }
  currentNote = &note;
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
    const bool cut = connection != nullptr && cutConnection(*connection);
    outcome = cut ? "dropped" : "drop failed";
    // The answer already written must not leave: the call ends in an error nobody receives.
    if (cut) throw std::runtime_error("the stand-in dropped the connection before answering");
  }
}

}  // namespace kyrstandin
