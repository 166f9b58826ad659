#include "DORVI/DefaultDispatcherThreadScope.h"

#include <exception>

#include <log4cxx/logger.h>

namespace DORVI {

namespace {
log4cxx::LoggerPtr defaultDispatcherThreadScopeLogger = log4cxx::Logger::getLogger("DORVI.DefaultDispatcherThreadScope");
}  // namespace

DefaultDispatcherThreadScope::DefaultDispatcherThreadScope(int coInitModel, IDispatcherThreadScope* inner)
    : coInitModel_(coInitModel), inner_(inner) {}

DefaultDispatcherThreadScope::~DefaultDispatcherThreadScope() = default;

void DefaultDispatcherThreadScope::onEnter() {
  // No per-thread component runtime exists here: the model is only reported, so the order of the steps
  // and the option's meaning for logs stay as on the platforms that have one.
  if (coInitModel_ != -1) LOG4CXX_TRACE(defaultDispatcherThreadScopeLogger, "calling CoInitialize with value '" << coInitModel_ << "'");
  if (!inner_) return;
  try {
    inner_->onEnter();
  } catch (const std::exception& e) {
    LOG4CXX_ERROR(defaultDispatcherThreadScopeLogger, "onEnter failed: " << e.what());
  } catch (...) {
    LOG4CXX_ERROR(defaultDispatcherThreadScopeLogger, "onEnter failed: unknown exception caught");
  }
}

void DefaultDispatcherThreadScope::onLeave() {
  if (inner_) {
    try {
      inner_->onLeave();
    } catch (const std::exception& e) {
      LOG4CXX_ERROR(defaultDispatcherThreadScopeLogger, "onLeave failed: " << e.what());
    } catch (...) {
      LOG4CXX_ERROR(defaultDispatcherThreadScopeLogger, "onLeave failed: unknown exception caught");
    }
  }
  if (coInitModel_ != -1) LOG4CXX_TRACE(defaultDispatcherThreadScopeLogger, "calling CoUninitialize");
}

}  // namespace DORVI
