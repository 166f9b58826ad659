/*
 * Turns handshake messages into bytes and back for both sides of a connection. The send methods
 * build a JSON root and leave its text in output_, which onWrite drains as the channel accepts it.
 * onRead gathers input in document_ until the parser reports a complete message; onCompleteRecv
 * then checks the version, picks the verb and calls the matching virtual operation. The checks in
 * the verb handlers throw Malformed, which onCompleteRecv turns into a status. Bytes read past the
 * message wait in leftover_ until handOver passes them to the connection.
 */
#include "ConnectionHandshakeBase.h"

#include <log4cxx/logger.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "json/Reader.h"
#include "json/Writer.h"

namespace DORVI {
namespace {

log4cxx::LoggerPtr connectionHandshakeBaseLogger = log4cxx::Logger::getLogger("DORVI.Core.ConnectionHandshakeBase");

// A signal out of the checks: the message is refused with status -6 and this text.
struct Malformed {
  std::string text;
};

// The opening quote is added here and the closing one is not, so an ending has to start with a
// quote: "code" with "' is not an object" gives "member 'code' is not an object".
std::string memberText(const char* member, const char* ending) {
  return std::string("member '") + member + ending;
}

// The result refers to a value inside the parsed body, so callers copy its text at once with
// asString.
const Json::Value& stringMember(const Json::Value& body, const char* member) {
  const Json::Value& value = body.get(member);
  if (!body.isMember(member) || !value.isString())
    throw Malformed{memberText(member, "' does not exist or is not a string")};
  return value;
}

// An empty array is accepted and gives an empty vector. One item of another type refuses the whole
// message, with its zero-based index in the text.
std::vector<std::string> stringArrayMember(const Json::Value& body, const char* member) {
  const Json::Value& value = body.get(member);
  if (!body.isMember(member) || !value.isArray())
    throw Malformed{memberText(member, "' does not exist or is not an array")};
  std::vector<std::string> items;
  const Json::ArrayIndex size = value.size();
  items.reserve(size);
  for (Json::ArrayIndex i = 0; i < size; ++i) {
    const Json::Value& item = value.get(i);
    if (!item.isString()) throw Malformed{"array item " + std::to_string(i) + " is not a string"};
    items.push_back(item.asString());
  }
  return items;
}

void requireObject(const Json::Value& body, const char* verb) {
  if (!body.isObject()) throw Malformed{memberText(verb, "' is not an object")};
}

Json::Value stringArray(const std::vector<std::string>& items) {
  Json::Value array(Json::arrayValue);
  // Writing at the index equal to the current size appends, which keeps the order of the items.
  for (const std::string& item : items) array[static_cast<Json::ArrayIndex>(array.size())] = item;
  return array;
}

// A request for "a" with encoding "b" becomes
// {"dorvi":"1.5","request":{"encoding":["b"],"resource":"a"}}.
Json::Value message(const char* verb, const Json::Value& body) {
  Json::Value root(Json::objectValue);
  root["dorvi"] = ConnectionHandshakeBase::kProtocolVersion;
  root[verb] = body;
  return root;
}

// The bytes that followed a handshake message, read by the connection that takes over the channel.
class LeftoverStream : public net::IReadDataStream {
public:
  // Holds a reference and not a copy, so the string must stay alive and unchanged while the stream
  // is read.
  explicit LeftoverStream(const std::string& bytes) : bytes_(bytes) {}
  int recv(int size, void* buffer) override {
    if (size <= 0) return 0;
    // The smaller of the wish and the rest: with 40 bytes left, a read of 512 gets 40 and the next
    // one gets 0.
    const size_t count = std::min(static_cast<size_t>(size), bytes_.size() - position_);
    std::memcpy(buffer, bytes_.data() + position_, count);
    position_ += count;
    return static_cast<int>(count);
  }
  size_t remaining() const { return bytes_.size() - position_; }

private:
  const std::string& bytes_;
  size_t position_ = 0;
};

}  // namespace

ConnectionHandshakeBase::ConnectionHandshakeBase() = default;
ConnectionHandshakeBase::~ConnectionHandshakeBase() = default;

void ConnectionHandshakeBase::sendRequest(const char* resource, const std::vector<std::string>& encodings) {
  Json::Value body(Json::objectValue);
  body["encoding"] = stringArray(encodings);
  body["resource"] = resource != nullptr ? resource : "";
  send(message("request", body));
}

void ConnectionHandshakeBase::sendProvide(const char* service, const std::vector<std::string>& encodings,
                                          const std::vector<std::string>& redirects) {
  Json::Value body(Json::objectValue);
  body["encoding"] = stringArray(encodings);
  body["redirect"] = stringArray(redirects);
  body["service"] = service != nullptr ? service : "";
  send(message("provide", body));
}

// The receiving side reverses this mapping, except that an error arrives there with status -10 and
// the sent number in code.
void ConnectionHandshakeBase::sendResult(const ResourceResult& result) {
  if (result.status == 0) {
    Json::Value body(Json::objectValue);
    body["encoding"] = result.text;
    send(message("result", body));
  } else if (result.status == 1) {
    send(message("redirect", Json::Value(result.text)));
  } else {
    Json::Value body(Json::objectValue);
    // A specific code wins over the status: {-9, text, 0} is sent as -9, while {-10, text, 5} is
    // sent as 5.
    body["code"] = result.code != 0 ? result.code : result.status;
    body["message"] = result.text;
    send(message("error", body));
  }
}

void ConnectionHandshakeBase::send(const Json::Value& value) {
  Json::FastWriter writer;
  output_ = writer.write(value);
  // Output set on another thread than the reactor's would otherwise wait for the reactor's next poll
  // time-out before the reactor asks for write interest; setting the handler again wakes it now.
  if (net::IChannel* channel = outputChannel()) channel->setChannelHandler(this);
}

// Goes straight to the virtual result operation, so the failure ends the local exchange; nothing
// is sent to the peer from here.
void ConnectionHandshakeBase::reportError(int32_t status, const char* text) {
  onHandleResult(ResourceResult{status, text, 0});
}

bool ConnectionHandshakeBase::wantsToWrite() {
  Common::AutoLock guard(lock_);
  return !output_.empty();
}

void ConnectionHandshakeBase::onRead(net::IReadDataStream* stream) {
  // Handing the channel over drops the channel's reference on this handshake while we are still in it.
  Common::SmartPtr<ConnectionHandshakeBase> self(this);
  Common::AutoLock guard(lock_);
  char buffer[kReadSize];
  // One read per event. A message of 1200 bytes needs at least three, so document_ and parser_
  // keep their state between calls.
  const int count = stream->recv(kReadSize, buffer);
  // Zero or a negative count leaves the exchange open; the end of a channel is reported through
  // onClose or onError.
  if (count <= 0) return;
  bool complete = false;
  int used = 0;
  try {
    // The return value tells how many bytes of this buffer belong to the message. It is below
    // count when the peer's next data came in the same read.
    used = PartialParser::parse(parser_, buffer, buffer + count, document_, complete, kMaxMessageSize);
  } catch (const std::exception& e) {
    document_.clear();
    reportError(-6, e.what());
    return;
  }
  if (!complete) return;
  // If 100 bytes were read and the message ended after 60, the last 40 are kept. This has to
  // happen before onCompleteRecv, because accepting a result can call handOver in that same call.
  leftover_.append(buffer + used, static_cast<size_t>(count - used));
  Json::Value value;
  Json::Reader reader;
  const bool parsed = reader.parse(document_, value, true);
  document_.clear();
  if (!parsed) {
    reportError(-3, "json parse error");
    return;
  }
  onCompleteRecv(value);
}

void ConnectionHandshakeBase::onWrite(net::IWriteDataStream* stream) {
  Common::SmartPtr<ConnectionHandshakeBase> self(this);
  Common::AutoLock guard(lock_);
  if (output_.empty()) return;
  // The channel may take only a part: of 300 bytes with 120 sent, 180 stay and wantsToWrite
  // remains true. A result of zero or less changes nothing, so the same bytes are offered again.
  const int sent = stream->send(static_cast<int>(output_.size()), output_.data());
  if (sent > 0) output_.erase(0, static_cast<size_t>(sent));
  // The completion operation runs only when the last byte has been taken, not when the message was
  // queued.
  if (output_.empty()) onSendResultComplete();
}

// A close may follow an exchange that is already settled, so an override of onHandleResult has to
// bear a second call, as ActiveConnectionHandshake does with done_.
void ConnectionHandshakeBase::onClose() {
  Common::SmartPtr<ConnectionHandshakeBase> self(this);
  Common::AutoLock guard(lock_);
  onHandleResult(ResourceResult{-4, "socket closed", 0});
}

void ConnectionHandshakeBase::onError() {
  Common::SmartPtr<ConnectionHandshakeBase> self(this);
  Common::AutoLock guard(lock_);
  onHandleResult(ResourceResult{-4, "socket closed due to error", 0});
}

void ConnectionHandshakeBase::onHandleResult(const ResourceResult&) {}
void ConnectionHandshakeBase::onHandleRequest(const char*, const std::vector<std::string>&) {}
void ConnectionHandshakeBase::onHandleProvide(const char*, const std::vector<std::string>&,
                                              const std::vector<std::string>&) {}
void ConnectionHandshakeBase::onSendResultComplete() {}

void ConnectionHandshakeBase::onCompleteRecv(const Json::Value& value) {
  const Json::Value& version = value.get("dorvi");
  if (!value.isMember("dorvi") || !version.isString()) {
    reportError(-6, "member 'dorvi' does not exist or is not a string");
    return;
  }
  // Compared as exact text, before any verb is looked at. A "1.50" is therefore refused with -7
  // even if its body is well formed.
  if (version.asString() != kProtocolVersion) {
    onHandleResult(ResourceResult{-7, "Versions do not match", 0});
    return;
  }
  try {
    // Only the first verb found in this order is handled. A message with both "error" and "result"
    // counts as an error.
    if (value.isMember("error"))
      handleError(value.get("error"));
    else if (value.isMember("request"))
      handleRequest(value.get("request"));
    else if (value.isMember("redirect"))
      handleRedirect(value.get("redirect"));
    else if (value.isMember("result"))
      handleResult(value.get("result"));
    else if (value.isMember("provide"))
      handleProvide(value.get("provide"));
    else
      reportError(-6, "received message does not contain a valid verb");
  } catch (const Malformed& m) {
    reportError(-6, m.text.c_str());
  } catch (const std::exception& e) {
    // A code outside 32 bits fails in the value library's conversion.
    reportError(-6, e.what());
  }
}

void ConnectionHandshakeBase::handleRequest(const Json::Value& body) {
  requireObject(body, "request");
  // The local string keeps the pointer from c_str valid for the whole operation below.
  const std::string resource = stringMember(body, "resource").asString();
  const std::vector<std::string> encodings = stringArrayMember(body, "encoding");
  onHandleRequest(resource.c_str(), encodings);
}

void ConnectionHandshakeBase::handleProvide(const Json::Value& body) {
  requireObject(body, "provide");
  const std::string service = stringMember(body, "service").asString();
  const std::vector<std::string> encodings = stringArrayMember(body, "encoding");
  // Unlike a request, a provide must have the "redirect" array, though it may be empty.
  const std::vector<std::string> redirects = stringArrayMember(body, "redirect");
  onHandleProvide(service.c_str(), encodings, redirects);
}

void ConnectionHandshakeBase::handleRedirect(const Json::Value& body) {
  if (!body.isString()) throw Malformed{"member 'redirect' is not a string"};
  // Status 1 marks a redirect, with the target as the text; sendResult uses the same number when
  // writing one.
  onHandleResult(ResourceResult{1, body.asString(), 0});
}

void ConnectionHandshakeBase::handleResult(const Json::Value& body) {
  requireObject(body, "result");
  onHandleResult(ResourceResult{0, stringMember(body, "encoding").asString(), 0});
}

void ConnectionHandshakeBase::handleError(const Json::Value& body) {
  requireObject(body, "error");
  const Json::Value& code = body.get("code");
  if (!body.isMember("code") || !code.isIntegral())
    throw Malformed{"member 'code' does not exist or is not an integer"};
  const std::string text = stringMember(body, "message").asString();
  // The peer's number goes into code and not status, so it cannot be mistaken for success: a sent
  // code of 0 still arrives as status -10.
  onHandleResult(ResourceResult{-10, text, code.asInt()});
}

void ConnectionHandshakeBase::handOver(net::IChannel* channel, net::IChannelHandler* connection) {
  // The leftover bytes have already been taken from the channel and would raise no further read
  // event, so the new handler's onRead is called directly with them.
  channel->setChannelHandler(connection);
  if (leftover_.empty()) return;
  LOG4CXX_DEBUG(connectionHandshakeBaseLogger, "handing " << leftover_.size() << " bytes that followed the handshake to the connection");
  LeftoverStream stream(leftover_);
  while (stream.remaining() > 0) {
    const size_t before = stream.remaining();
    connection->onRead(&stream);
    // A handler that takes nothing would otherwise keep this loop running forever.
    if (stream.remaining() == before) break;
  }
  leftover_.clear();
}

}  // namespace DORVI
