#include "DispatcherThread.h"

#include <log4cxx/logger.h>

#include "DORVI/Exception.h"
#include "DORVI/PacketQueue.h"

namespace DORVI {

namespace {
log4cxx::LoggerPtr dispatcherThreadLogger = log4cxx::Logger::getLogger("DORVI.Core.DispatcherThread");
}  // namespace

DispatcherThread::DispatcherThread(PacketQueue* queue, ICore* core, ObjectRegistry* registry,
                                   IDispatcherThreadScope* scope, std::string name)
    : queue_(queue), dispatch_(core, registry), scope_(scope), name_(std::move(name)) {}

DispatcherThread::~DispatcherThread() { join(); }

void DispatcherThread::start() {
  if (!Common::PlatformThread::Create(0, this, &handle_))
    throw InternalException(("unable to start thread " + name_).c_str(), true);
  started_ = true;
}

void DispatcherThread::join() {
  if (!started_) return;
  Common::PlatformThread::Join(handle_);
  started_ = false;
}

void DispatcherThread::ThreadMain() {
  Common::PlatformThread::SetName(name_.c_str());
  LOG4CXX_TRACE(dispatcherThreadLogger, "enter ThreadMain");
  if (scope_) scope_->onEnter();
  Packet packet;
  while (queue_->pop(packet)) {
    IPacket* p = packet.packet;
    packet.packet = nullptr;
    dispatch_.dispatch(p, packet.context.get(), packet.info);
    packet = Packet();
  }
  if (scope_) scope_->onLeave();
  LOG4CXX_TRACE(dispatcherThreadLogger, "leave ThreadMain");
}

}  // namespace DORVI
