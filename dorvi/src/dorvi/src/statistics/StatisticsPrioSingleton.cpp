/*
 * Forwards statistics calls to a stub that is looked up in the remote core when first needed.
 * heartbeat, getVersion and getSnapshot go through withRetry, which replaces the stub and repeats
 * the call once. objectId and isSameObject do not retry and turn a failure into a plain answer.
 */
#include "StatisticsPrioSingleton.h"

#include <exception>

#include "DORVI/Exception.h"
#include "DORVI/IObjectRegister.h"
#include "DORVI/IRemoteObject.h"
#include "common/Mask.h"

namespace DORVI {

namespace {
const char* const kStatisticsName = "@DORVI.Statistics";
// objectId returns a reference, so the fallback needs storage that outlives the call.
const int kNoObject = 0;
}  // namespace

StatisticsPrioSingleton::StatisticsPrioSingleton(ICore* core, const std::string& uri, const std::string& options)
    : core_(core), uri_(uri), options_(options) {}

StatisticsPrioSingleton::~StatisticsPrioSingleton() = default;

Common::SmartPtr<StatisticsPrioStub> StatisticsPrioSingleton::getStub(bool force) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  if (stub_ && !force) return stub_;
  // Dropped before the lookup: if that fails, no old stub remains and the next call looks it up
  // again.
  stub_.reset();
  Common::SmartPtr<IObjectRegister> remoteRegister(core_->getRemoteObjectRegister(uri_.c_str(), options_.c_str()));
  Common::SmartPtr<IRemoteObject> remote(remoteRegister->lookupRemoteObject(kStatisticsName));
  if (!remote) {
    const std::string text =
        std::string("unable to retrieve '") + kStatisticsName + "' at remote '" + Common::maskSecrets(uri_) + "'";
    throw InvalidUseException(text.c_str(), true);
  }
  stub_ = new StatisticsPrioStub(remote.get());
  return stub_;
}

template <class Call>
auto StatisticsPrioSingleton::withRetry(Call call) -> decltype(call(std::declval<StatisticsPrioStub&>())) {
  // The lookup is inside the try as well, so its lost connection or time-out also leads to the
  // second attempt; other exceptions pass straight through. A call that timed out may still have
  // run remotely, so only calls that bear repeating belong here.
  try {
    Common::SmartPtr<StatisticsPrioStub> stub = getStub(false);
    return call(*stub);
  } catch (const ConnectionLostException&) {
  } catch (const TimeOutException&) {
  }
  Common::SmartPtr<StatisticsPrioStub> stub = getStub(true);
  return call(*stub);
}

const int& StatisticsPrioSingleton::objectId() const {
  try {
    Common::SmartPtr<StatisticsPrioStub> stub = const_cast<StatisticsPrioSingleton*>(this)->getStub(false);
    const int id = stub->objectId();
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // Appending to a deque leaves references to its elements valid. Ids 7, 7, 9 fill two slots,
    // and a return to 7 adds a third.
    if (ids_.empty() || ids_.back() != id) ids_.push_back(id);
    return ids_.back();
  } catch (const std::exception&) {
    return kNoObject;
  }
}

void StatisticsPrioSingleton::heartbeat() {
  withRetry([](StatisticsPrioStub& stub) { stub.heartbeat(); });
}

bool StatisticsPrioSingleton::isSameObject(IObject* other) {
  try {
    // An unreachable remote object counts as a different one.
    return getStub(false)->isSameObject(other);
  } catch (const std::exception&) {
    return false;
  }
}

std::wstring StatisticsPrioSingleton::getVersion() {
  return withRetry([](StatisticsPrioStub& stub) { return stub.getVersion(); });
}

internals::StatisticsSnapshot StatisticsPrioSingleton::getSnapshot(const wchar_t* filter) {
  return withRetry([filter](StatisticsPrioStub& stub) { return stub.getSnapshot(filter); });
}

}  // namespace DORVI
