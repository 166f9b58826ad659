/*
 * Turns the operation a resolver picks into a status, a text and, for an acceptance, a factory.
 * What text_ holds depends on the status: an encoding for 0, a redirect URI for 1, a cookie for 2,
 * an error message for the negative ones.
 */
#include "ResolveResultImpl.h"

#include <log4cxx/logger.h>

#include "ConnectionStore.h"
#include "DORVI/Exception.h"
#include "DORVI/ISpawnedProcess.h"
#include "common/Mask.h"

namespace DORVI {
namespace {

log4cxx::LoggerPtr resolveResultImplLogger = log4cxx::Logger::getLogger("DORVI.Core.ConnectionStore");

}  // namespace

ResolveResultImpl::ResolveResultImpl(ConnectionStore* store) : store_(store) {}

ResolveResultImpl::~ResolveResultImpl() = default;

void ResolveResultImpl::accept(net::IChannel*, const std::vector<std::string>& encodings) {
  LOG4CXX_TRACE(resolveResultImplLogger, "accept('" << (encodings.empty() ? std::string() : encodings.front()) << "')");
  factory_ = new ConnectionStore::StandardConnectionFactory(store_.get());
  // The first name with a known protocol wins, so the caller's order is the preference; an empty
  // list ends in the refusal below.
  for (const std::string& name : encodings) {
    if (store_->getPacketProtocol(name.c_str()) != nullptr) {
      status_ = 0;
      text_ = name;
      return;
    }
  }
  // Set before the throw, so that a later failed() finds -9 and keeps this text.
  status_ = -9;
  text_ = "none of the encodings are allowed/available";
  throw InvalidUseException(text_.c_str(), true);
}

void ResolveResultImpl::acceptSpawned(net::IChannel*, const std::vector<std::string>&, ISpawnedProcess* process) {
  // The cookie is what lets a process serve the parked request: it never reaches a log line.
  LOG4CXX_TRACE(resolveResultImplLogger, "acceptSpawned(...)");
  if (process == nullptr) {
    throw InvalidUseException("ResolveResultImpl::acceptSpawned: argument 'process' should not be null", true);
  }
  factory_.reset();
  status_ = 2;
  text_ = process->getCookie();
}

void ResolveResultImpl::acceptRedirect(net::IChannel* channel, const std::vector<std::string>& encodings,
                                       const char* uri, const char* options) {
  LOG4CXX_TRACE(resolveResultImplLogger, "acceptRedirect('" << Common::maskSecrets(uri) << "', '" << Common::maskSecrets(options) << "')");
  try {
    text_ = store_->createRedirectConnection(channel, encodings, uri, options, factory_);
    status_ = 0;
  } catch (const std::exception& e) {
    // A throw from the store ends here as status -1 with its text, and no factory is left behind.
    factory_.reset();
    status_ = -1;
    text_ = e.what();
  }
}

void ResolveResultImpl::reject(net::IChannel*, int& code, const char* message) {
  LOG4CXX_TRACE(resolveResultImplLogger, "reject( " << code << ", '" << Common::maskSecrets(message) << "')");
  factory_.reset();
  status_ = -10;
  // The code travels beside the status: a resolver's 404 gives status -10 and code 404.
  code_ = code;
  text_ = message != nullptr ? message : "";
}

void ResolveResultImpl::rejectRedirect(net::IChannel*, const char* uri) {
  LOG4CXX_TRACE(resolveResultImplLogger, "rejectRedirect( '" << Common::maskSecrets(uri) << "')");
  factory_.reset();
  status_ = 1;
  text_ = uri != nullptr ? uri : "";
}

void ResolveResultImpl::failed(const char* text) {
  // Zero is both the starting value and that of an acceptance, so a failure reported after an
  // accept also becomes -1; other statuses stand.
  if (status_ != 0) return;
  status_ = -1;
  text_ = text;
}

}  // namespace DORVI
