/*
 * Keeps the options of a core, writes them as a JSON object and reads them back. Both directions
 * walk one static table that ties a JSON member name to a kind and to a function that finds the
 * field, so an option is described in a single place. Loading works on a copy that replaces the
 * current options after validate has accepted it, while storing only reads.
 */
#include "DORVI/Config.h"

#include <istream>
#include <string>

#include <log4cxx/logger.h>

#include "DORVI/Exception.h"
#include "common/CharSetConverter.h"
#include "json/Reader.h"
#include "json/Value.h"
#include "json/Writer.h"

namespace DORVI {
namespace {

log4cxx::LoggerPtr configLogger = log4cxx::Logger::getLogger("DORVI.Core.Config");

}  // namespace

// One row per option, in the fixed option order: the JSON member name and where the value lives.
struct Config::Option {
  // Selects the accessor in use: Int rows set intField, Bool rows set boolField, and a Text row
  // leaves both null.
  enum Kind { Int, Bool, Text };
  const char* name;
  Kind kind;
  // A function and not a member pointer, because some options sit in a nested struct, as
  // socket.linger does, which a single member pointer cannot reach.
  int* (*intField)(Options&);
  bool* (*boolField)(Options&);
};

// The lambdas capture nothing, which is what lets them convert to the plain function pointers of
// Option.
#define DORVI_INT_OPTION(name, field) \
  { name, Option::Int, [](Options& o) { return &o.field; }, nullptr }
#define DORVI_BOOL_OPTION(name, field) \
  { name, Option::Bool, nullptr, [](Options& o) { return &o.field; } }

// The names are the file format: after a rename, load would skip the old member without a message,
// like any unknown one.
const Config::Option Config::options[] = {
    DORVI_INT_OPTION("InvocationTimeout", invocationTimeout),
    DORVI_INT_OPTION("ConnectTimeout", connectTimeout),
    DORVI_INT_OPTION("DispatcherThreads", dispatcherThreads),
    DORVI_INT_OPTION("ForwardBufferSize", forwardBufferSize),
    DORVI_INT_OPTION("SocketBufferSize", socketBufferSize),
    DORVI_INT_OPTION("SlaveRegisterTimeout", slaveRegisterTimeout),
    DORVI_INT_OPTION("SlaveUnregisterTimeout", slaveUnregisterTimeout),
    DORVI_INT_OPTION("HeartbeatPollDelay", heartbeatPollDelay),
    DORVI_INT_OPTION("HeartbeatInvokeTimeout", heartbeatInvokeTimeout),
    DORVI_BOOL_OPTION("JSONAllowed", jsonAllowed),
    DORVI_BOOL_OPTION("BinaryAllowed", binaryAllowed),
    DORVI_BOOL_OPTION("TCPAllowed", tcpAllowed),
    DORVI_BOOL_OPTION("SSLAllowed", sslAllowed),
    DORVI_INT_OPTION("BinaryPacketBufferSize", binaryPacketBufferSize),
    {"ActiveCharSet", Option::Text, nullptr, nullptr},
    DORVI_INT_OPTION("CoInitModel", coInitModel),
    DORVI_INT_OPTION("reactorDeadSocketCheckInterval", reactorDeadSocketCheckInterval),
    DORVI_INT_OPTION("reactorDeadSocketTimeout", reactorDeadSocketTimeout),
    DORVI_INT_OPTION("reactorSelectTimeout", reactorSelectTimeout),
    DORVI_BOOL_OPTION("socketLinger", socket.linger),
    DORVI_BOOL_OPTION("socketKeepAlive", socket.keepAlive),
    DORVI_BOOL_OPTION("socketTcpNoDelay", socket.tcpNoDelay),
    DORVI_BOOL_OPTION("socketReuseAddress", socket.reuseAddress),
    DORVI_BOOL_OPTION("socketIpv6Only", socket.ipv6Only),
    DORVI_INT_OPTION("socketBackingLog", socket.backlog),
    DORVI_BOOL_OPTION("WebSocketAllowed", webSocketAllowed),
};

#undef DORVI_INT_OPTION
#undef DORVI_BOOL_OPTION

// If the character set of the locale cannot be determined, the default in Options stays.
Config::Config() {
  std::string charSet;
  if (Common::CharSetConverter::getCurrentLocaleCharSet(charSet)) o_.activeCharSet = charSet;
}

void Config::store(std::ostream& out) const {
  LOG4CXX_TRACE(configLogger, "store");
  Options& o = const_cast<Options&>(o_);  // read only: the field table serves both directions
  Json::Value root(Json::objectValue);
  for (const Option& option : options) {
    switch (option.kind) {
      case Option::Int: root[option.name] = Json::Value(*option.intField(o)); break;
      case Option::Bool: root[option.name] = Json::Value(*option.boolField(o)); break;
      // Text rows have no accessor and go straight to activeCharSet, here and in load, so a second
      // text option would need one.
      case Option::Text: root[option.name] = Json::Value(o.activeCharSet); break;
    }
  }
  Json::StyledWriter writer;
  out << writer.write(root);
}

void Config::load(std::istream& in) {
  LOG4CXX_TRACE(configLogger, "load");
  // An empty stream means no settings and is not an error, so it must not reach the parser.
  if (in.peek() == std::char_traits<char>::eof()) return;
  Json::Value root;
  Json::Reader reader;
  if (!reader.parse(in, root)) throw InternalException("json parse error", true);
  // A document that consists of null counts as no settings too; other kinds that are not objects
  // are refused below.
  if (root.type() == Json::nullValue) return;
  if (root.type() != Json::objectValue) throw InternalException("configuration document is not a JSON object", true);

  // The whole document goes into a copy first: a value out of range or unusable fails the load and leaves
  // every option as it was.
  Options next = o_;
  for (const Option& option : options) {
    if (!root.isMember(option.name)) continue;
    const Json::Value& value = root.get(option.name);
    switch (option.kind) {
      case Option::Int:
        switch (value.type()) {
          case Json::byteValue:
          case Json::shortValue:
          case Json::intValue:
          case Json::longValue:
          // true and false become 1 and 0. A number beyond the int range, such as 3000000000,
          // makes asInt throw, and the options in force are still untouched then.
          case Json::booleanValue: *option.intField(next) = value.asInt(); break;
          default: break;
        }
        break;
      case Option::Bool:
        // Numbers are not taken for switches: a member with the value 1 is ignored.
        if (value.type() == Json::booleanValue) *option.boolField(next) = value.asBool();
        break;
      case Option::Text:
        if (value.type() == Json::stringValue) next.activeCharSet = value.asString();
        break;
    }
  }
  // Checks the merged result and not just the document: a bad value set earlier through a setter
  // makes the load fail even if the document does not mention that option.
  validate(next);
  o_ = next;
}

// Three options have a lower limit, and the first offender in the order of the list is the one
// reported. Others pass unchecked, among them CoInitModel, whose default is -1.
void Config::validate(const Options& o) {
  struct AtLeastOne {
    const char* name;
    int value;
  };
  const AtLeastOne checks[] = {
      {"DispatcherThreads", o.dispatcherThreads},
      {"ForwardBufferSize", o.forwardBufferSize},
      {"BinaryPacketBufferSize", o.binaryPacketBufferSize},
  };
  for (const AtLeastOne& c : checks) {
    if (c.value < 1) {
      throw InvalidUseException(("Config: option '" + std::string(c.name) + "' must be at least 1, but is " +
                                 std::to_string(c.value))
                                    .c_str(),
                                true);
    }
  }
}

}  // namespace DORVI
