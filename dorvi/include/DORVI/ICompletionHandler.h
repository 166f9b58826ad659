#pragma once

#include "DORVI/Exception.h"
#include "DORVI/Export.h"

namespace DORVI {

class IPacketExtractor;

// Caller-side receiver of the answer to one two-way call, made by generated code on the calling thread's
// stack. Generated handlers override onResult only; the defaults turn every failed outcome into the
// library's exception, raised on the calling thread out of the request's execute. They are inline so every
// library that carries generated handlers has them.
class ICompletionHandler {
public:
  virtual void onResult(IPacketExtractor& extractor) = 0;
  virtual void onTimeOut(const wchar_t* text) { throw TimeOutException(text, true); }
  virtual void onNullPointer(const wchar_t* text) { throw RemoteNullPointerException(text, true); }
  virtual void onRemoteException(const wchar_t* text) { throw RemoteException(text, true); }
  virtual void onUserException(int errorCode, const wchar_t* text) {
    throw UserException(errorCode, text, true);
  }
  virtual ~ICompletionHandler() {}
};

}  // namespace DORVI
