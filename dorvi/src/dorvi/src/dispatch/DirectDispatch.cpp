/*
 * Carries a received packet, whose header is already decoded into a DispatchInfoHack, to its
 * target on the calling thread. Calls and notifications look up a skeleton in the object registry
 * and run the method on it; results and errors go to the completion handler whose id they carry.
 * Calls by name first resolve the name to a method id and then join the path of calls by id. One
 * RemoteInvocationContext per packet links the request, the response and the dispatch context.
 * Exceptions from a skeleton end here as an error packet for calls and as a log line for
 * notifications.
 */
#include "DORVI/DirectDispatch.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include <log4cxx/logger.h>

#include "DORVI/DispatchInfo.h"
#include "DORVI/Exception.h"
#include "DORVI/ICore.h"
#include "DORVI/IDispatchContext.h"
#include "DORVI/IInternalCompletionHandler.h"
#include "DORVI/IPacket.h"
#include "DORVI/ISkeletonObject.h"
#include "DORVI/MethodNotServedError.h"
#include "DORVI/ObjectRegistry.h"
#include "DORVI/PacketHolder.h"
#include "DORVI/RemoteInvocationContext.h"
#include "common/CharSetConverter.h"
#include "common/TextConversion.h"
#include "LocaleText.h"

namespace DORVI {

namespace {

log4cxx::LoggerPtr directDispatchLogger = log4cxx::Logger::getLogger("DORVI.Core.DirectDispatch");

}  // namespace

DirectDispatch::DirectDispatch(ICore* core, ObjectRegistry* registry) : core_(core), registry_(registry) {}

DirectDispatch::~DirectDispatch() = default;

// The type in info decides which of its members is read, so the two must agree. The cases name
// only the plain types: one that still has kPriorityOffset added matches none of them and is
// dropped by the default branch.
void DirectDispatch::dispatch(IPacket* packet, IDispatchContext* dispatchContext, const DispatchInfoHack& info) {
  // The helpers get a plain pointer; this reference keeps the context alive until the switch is
  // done.
  Common::SmartPtr<RemoteInvocationContext> context(new RemoteInvocationContext(core_.get(), packet, dispatchContext));
  try {
    switch (info.type) {
      case kDispatchError:
        dispatchError(info.error.completionHandlerId, info.error.errorCode, info.error.errorMsg, context.get());
        break;
      case kDispatchResult:
        dispatchResult(info.result.completionHandlerId, context.get());
        break;
      case kDispatchInvoke: {
        ActivatedSkeleton skeleton;
        if (findSkeleton(info.invoke.objectId, packet, skeleton)) {
          dispatchInvoke(skeleton, info.invoke.methodId, info.invoke.completionHandlerId, context.get());
        } else {
          LOG4CXX_DEBUG(directDispatchLogger, "unable to retrieve skeleton associated with objectId=" << info.invoke.objectId
                                    << ", notifying other end with null-pointer exception");
          // The id comes from the request, so the answer names the call it belongs to; code -1 is
          // used for an object or method that was not found.
          dispatchContext->sendErrorPacket(info.invoke.completionHandlerId, -1, L"object no longer exists");
        }
        break;
      }
      case kDispatchNotify: {
        ActivatedSkeleton skeleton;
        if (findSkeleton(info.notify.objectId, packet, skeleton)) {
          dispatchNotify(skeleton, info.notify.methodId, context.get());
        } else {
          LOG4CXX_DEBUG(directDispatchLogger, "unable to retrieve skeleton associated with objectId=" << info.notify.objectId
                                                                                       << ", discarding packet");
        }
        break;
      }
      case kDispatchInvokeByName:
        dispatchByName(info, true, context.get());
        break;
      case kDispatchNotifyByName:
        dispatchByName(info, false, context.get());
        break;
      default:
        LOG4CXX_ERROR(directDispatchLogger, "discarding packet of unknown type '" << static_cast<int>(info.type) << "'");
        break;
    }
  } catch (const std::exception& e) {
    // Only answering can fail here (the connection went away); the thread goes on with the next packet.
    LOG4CXX_ERROR(directDispatchLogger, "dispatch: " << e.what());
  } catch (...) {
    LOG4CXX_ERROR(directDispatchLogger, "dispatch: unknown exception caught");
  }
}

// False covers both an id missing from the registry and an object that does not admit the packet's
// connection. The callers treat the two alike, so a peer calling an object it was not handed gets
// the same "object no longer exists" as for an unknown id.
bool DirectDispatch::findSkeleton(const int& objectId, IPacket* packet, ActivatedSkeleton& skeleton) const {
  if (!registry_->getActivatedSkeleton(objectId, skeleton)) return false;
  // An object bound to the connections it was handed over is unknown to every other peer.
  return skeleton.admits(packet->getConnection());
}

// Resolves the object before the name, because the skeleton itself maps names to ids. For example,
// an invoke whose name maps to 3 goes on as dispatchInvoke with methodId 3, just like a call that
// carried the number.
void DirectDispatch::dispatchByName(const DispatchInfoHack& info, bool answered, RemoteInvocationContext* context) {
  const int objectId = answered ? info.invokeSA.objectId : info.notifySA.objectId;
  const std::string& name = answered ? info.invokeSA.methodName : info.notifySA.methodName;
  const int completionHandlerId = info.invokeSA.completionHandlerId;
  const char* consequence = answered ? ", notifying other end with null-pointer exception" : ", discarding packet";
  ActivatedSkeleton skeleton;
  if (!findSkeleton(objectId, context->getRequestPacket(), skeleton)) {
    LOG4CXX_DEBUG(directDispatchLogger, "unable to retrieve skeleton associated with objectId=" << objectId << consequence);
    if (answered) context->getDispatchContext()->sendErrorPacket(completionHandlerId, -1, L"object no longer exists");
    return;
  }
  int methodId = -1;
  try {
    // A throw from the lookup counts as an unknown name: methodId becomes -1, and the check below
    // answers or discards. Ids from 0 up are passed on, and the skeleton can still refuse one with
    // MethodNotServedError.
    methodId = skeleton.skeleton->methodIdByName(name.c_str());
  } catch (...) {
    methodId = -1;
  }
  if (methodId < 0) {
    LOG4CXX_DEBUG(directDispatchLogger, "unable to retrieve methodId associated with '" << name << "'" << consequence);
    if (answered) context->getDispatchContext()->sendErrorPacket(completionHandlerId, -1, L"method does not exist");
    return;
  }
  if (answered) {
    dispatchInvoke(skeleton, methodId, completionHandlerId, context);
  } else {
    dispatchNotify(skeleton, methodId, context);
  }
}

// The peer gets the response after a normal return, otherwise an error packet with the user
// exception's own code, -1 for a method not served, or -2 for other exceptions. A throw from a
// send inside a catch block leaves this method and ends in the handlers of dispatch.
void DirectDispatch::dispatchInvoke(const ActivatedSkeleton& skeleton, const int& methodId,
                                    const int& completionHandlerId, RemoteInvocationContext* context) {
  LOG4CXX_TRACE(directDispatchLogger, "Dispatch [INVOKE: objectId=" << skeleton.objectId << ", methodId=" << methodId
                                                      << ", completionHandlerId=" << completionHandlerId << "]");
  IDispatchContext* dispatchContext = context->getDispatchContext();
  try {
    // Made before the call, because the skeleton writes its results straight into this packet's
    // inserter.
    context->setResponsePacket(dispatchContext->createResponsePacket(completionHandlerId));
    {
      // The inner block ends this scope before the response is sent, so the context is current
      // only while the skeleton runs.
      CurrentContextScope current(context);
      skeleton.skeleton->invoke(methodId, context->getRequestPacket()->getPacketExtractor(),
                                context->getResponsePacket()->getPacketInserter());
    }
    // Reached only if invoke returned normally; after a throw the partly written response stays
    // unsent and an error packet goes out instead.
    dispatchContext->sendPacket(context->takeResponsePacket());
  } catch (const UserException& e) {
    dispatchContext->sendErrorPacket(completionHandlerId, e.getErrorCode(), e.whatW());
  } catch (const MethodNotServedError&) {
    LOG4CXX_DEBUG(directDispatchLogger, "method id " << methodId << " not served by " << skeleton.toString()
                                       << ", notifying other end with null-pointer exception");
    dispatchContext->sendErrorPacket(completionHandlerId, -1, L"method does not exist");
  } catch (const std::exception& e) {
    LOG4CXX_ERROR(directDispatchLogger, "dispatchInvoke: while dispatching to " << skeleton.toString() << ", methodId=" << methodId
                                                                  << ":" << e.what());
    // If the locale cannot convert the text, localeWiden gives an empty one and the peer still
    // gets code -2. The temporary string lives until the call returns, which keeps the c_str
    // pointer valid.
    dispatchContext->sendErrorPacket(completionHandlerId, -2, localeWiden(e.what()).c_str());
  } catch (...) {
    LOG4CXX_ERROR(directDispatchLogger, "dispatchInvoke: unknown exception caught while dispatching to "
                              << skeleton.toString() << ", methodId=" << methodId);
    dispatchContext->sendErrorPacket(completionHandlerId, -2, L"unknown exception");
  }
}

// Nothing is sent back on any path, as a notification carries no completion handler id. A user
// exception is therefore logged as an error here, while dispatchInvoke passes it to the peer
// without logging it.
void DirectDispatch::dispatchNotify(const ActivatedSkeleton& skeleton, const int& methodId,
                                    RemoteInvocationContext* context) {
  LOG4CXX_TRACE(directDispatchLogger, "Dispatch [NOTIFY: objectId=" << skeleton.objectId << ", methodId=" << methodId << "]");
  try {
    CurrentContextScope current(context);
    skeleton.skeleton->notify(methodId, context->getRequestPacket()->getPacketExtractor());
  } catch (const UserException& e) {
    LOG4CXX_ERROR(directDispatchLogger, "dispatchNotify: while dispatching to " << skeleton.toString() << ", methodId=" << methodId
                                                                  << ":" << e.getErrorCode() << ": " << e.what());
  } catch (const MethodNotServedError&) {
    LOG4CXX_DEBUG(directDispatchLogger, "method id " << methodId << " not served by " << skeleton.toString()
                                       << ", discarding packet");
  } catch (const std::exception& e) {
    LOG4CXX_ERROR(directDispatchLogger, "dispatchNotify: while dispatching to " << skeleton.toString() << ", methodId=" << methodId
                                                                  << ":" << e.what());
  } catch (...) {
    LOG4CXX_ERROR(directDispatchLogger, "dispatchNotify: unknown exception caught while dispatching to "
                              << skeleton.toString() << ", methodId=" << methodId);
  }
}

// The payload is left unread here: the handler gets the whole context. An id without a handler is
// not treated as an error, and the packet is dropped with a debug line.
void DirectDispatch::dispatchResult(const int& completionHandlerId, RemoteInvocationContext* context) {
  LOG4CXX_TRACE(directDispatchLogger, "Dispatch [RESULT: completionHandlerId=" << completionHandlerId << "]");
  try {
    Common::SmartPtr<IInternalCompletionHandler> handler =
        context->getDispatchContext()->retrieveCompletionHandler(completionHandlerId);
    if (handler) {
      handler->setResult(context);
    } else {
      LOG4CXX_DEBUG(directDispatchLogger, "unable to retrieve completion handler associated with completionHandlerId="
                                << completionHandlerId << ", discarding packet");
    }
  } catch (const std::exception& e) {
    LOG4CXX_ERROR(directDispatchLogger, "dispatchResult: " << e.what());
  } catch (...) {
    LOG4CXX_ERROR(directDispatchLogger, "unkonwn exception caught while dispatching [RESULT: completionHandlerId="
                              << completionHandlerId << "]");
  }
}

void DirectDispatch::dispatchError(const int& completionHandlerId, const int& errorCode, const std::wstring& text,
                                   RemoteInvocationContext* context) {
  // The UTF-8 copy serves only the log lines; the handler gets the original wide text.
  const std::string narrow = Common::wideToUtf8(text);
  LOG4CXX_TRACE(directDispatchLogger, "Dispatch [ERROR: completionHandlerId=" << completionHandlerId << ", code=" << errorCode
                                                                << ", message=" << narrow << "]");
  try {
    Common::SmartPtr<IInternalCompletionHandler> handler =
        context->getDispatchContext()->retrieveCompletionHandler(completionHandlerId);
    if (handler) {
      handler->setError(errorCode, text.c_str());
    } else {
      LOG4CXX_DEBUG(directDispatchLogger, "unable to retrieve completion handler associated with completionHandlerId="
                                << completionHandlerId << ", discarding packet");
    }
  } catch (const std::exception& e) {
    LOG4CXX_ERROR(directDispatchLogger, "dispatchError: " << e.what());
  } catch (...) {
    LOG4CXX_ERROR(directDispatchLogger, "unkonwn exception caught while dispatching [ERROR: completionHandlerId="
                              << completionHandlerId << ", code=" << errorCode << ", message=" << narrow << "]");
  }
}

}  // namespace DORVI
