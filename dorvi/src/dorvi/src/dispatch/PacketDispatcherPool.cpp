#include "DORVI/PacketDispatcherPool.h"

#include <log4cxx/logger.h>

#include "DORVI/ICore.h"
#include "DORVI/ObjectRegistry.h"
#include "DispatcherThread.h"

namespace DORVI {

namespace {
log4cxx::LoggerPtr packetDispatcherPoolLogger = log4cxx::Logger::getLogger("DORVI.Core.PacketDispatcherPool");

// A pool thread that finishes a call spins this long for the next before it sleeps: a few loopback
// round trips, the time a caller that calls in a loop takes to send its next call. The call then starts
// without a wake-up of the pool thread.
const std::chrono::microseconds kNextCallSpin(150);
}  // namespace

PacketDispatcherPool::PacketDispatcherPool(const std::string& name, size_t threadCount, IDispatcherThreadScope* scope,
                                           ICore* core, ObjectRegistry* registry)
    : name_(name), threadCount_(threadCount), scope_(scope), core_(core), registry_(registry) {
  queue_.spinWhenEmpty(kNextCallSpin);
}

PacketDispatcherPool::~PacketDispatcherPool() { stopProcessing(); }

void PacketDispatcherPool::startProcessing() {
  LOG4CXX_INFO(packetDispatcherPoolLogger, "startProcessing: starting thread pool '" << name_ << "' running " << threadCount_
                                                                 << " threads");
  threads_.resize(threadCount_);
  for (size_t i = 0; i < threadCount_; ++i) {
    threads_[i].reset(new DispatcherThread(&queue_, core_.get(), registry_.get(), scope_.get(),
                                           "DORVI.Disp." + name_ + "." + std::to_string(i)));
    threads_[i]->start();
  }
}

void PacketDispatcherPool::stopProcessing() {
  if (threads_.empty()) {
    queue_.terminate();
    return;
  }
  LOG4CXX_INFO(packetDispatcherPoolLogger, "stopProcessing: stopping thread pool '" << name_ << "' running " << threadCount_
                                                                << " threads");
  queue_.terminate();
  for (auto& thread : threads_) thread.reset();  // joins
  threads_.clear();
}

void PacketDispatcherPool::handle(Packet& packet) {
  LOG4CXX_TRACE(packetDispatcherPoolLogger, "handle");
  queue_.push(packet);
}

}  // namespace DORVI
