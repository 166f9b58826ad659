#pragma once

// The client's side of a service start or container launch: the callback object that the server answers,
// and the wait for that answer.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/Export.h"
#include "velmokyr/service/Services.h"

namespace velmokyr {
namespace service {

// The one outcome the server reports: a listen URI, or an error code and message. The answer comes on a
// dispatcher thread of the core; the waiting caller reads it under the same lock.
class KYR_EXPORT StartOutcome {
public:
  void succeed(const wchar_t* listenUri);
  // A code of 0 would read as success to the caller, so it is kept as 666.
  void fail(int32_t errorCode, const wchar_t* errorMessage);
  // Waits until an answer is there or `seconds` have passed (0 or less: only an answer already there
  // counts). Returns the URI; raises DORVI::UserException with the server's code and message, or
  // DORVI::TimeOutException "timeout expired". A later answer replaces the stored one.
  std::wstring wait(int seconds);

private:
  std::mutex mutex_;
  std::condition_variable answered_;
  bool done_ = false;
  std::wstring uri_;
  int32_t errorCode_ = 0;
  std::wstring errorMessage_;
};

// Activate it with the core, pass it with obtainServiceUri, then wait once. The wait deactivates it
// whatever the outcome, so that no waiter stays registered after its start; an answer that comes later
// is dropped by the core. The caller holds its own reference across the wait.
class KYR_EXPORT WaitForServiceToStart : public ObtainServiceUriCallbackSkeleton {
public:
  void onSuccess(const ExternalServiceRequest& svcRequest, const wchar_t* listenUri) override;
  void onError(const ExternalServiceRequest& svcRequest, const int32_t& errorCode,
               const wchar_t* errorMessage) override;
  std::wstring wait(int seconds);

private:
  StartOutcome outcome_;
};

// The same for launchContainer, whose answers name the launch by its service id.
class KYR_EXPORT WaitForContainerToLaunch : public LaunchContainerCallbackSkeleton {
public:
  void onSuccess(const wchar_t* serviceId, const wchar_t* listenUri) override;
  void onError(const wchar_t* serviceId, const int32_t& errorCode, const wchar_t* errorMessage) override;
  std::wstring wait(int seconds);

private:
  StartOutcome outcome_;
};

}  // namespace service
}  // namespace velmokyr
