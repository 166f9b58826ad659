/*
 * Keeps the faults to be injected, keyed by service and method, along with replacement version
 * answers per service and one heartbeat mode for all. A fault is parsed from JSON or built in
 * code, stored by set() and used up by take(). One mutex guards the three stores, and answers are
 * handed out as copies.
 */
#include "Faults.h"

#include <stdexcept>

namespace kyrstandin {

Fault Fault::fromJson(const nlohmann::json& description) {
  if (!description.is_object()) throw std::invalid_argument("a fault is a JSON object");
  Fault fault;
  const std::string kind = description.value("kind", std::string());
  if (kind == "error") {
    fault.kind = Kind::ServerError;
  } else if (kind == "drop") {
    fault.kind = Kind::Drop;
  } else if (kind == "late") {
    fault.kind = Kind::Late;
  } else if (kind == "silent") {
    fault.kind = Kind::Silent;
  } else {
    throw std::invalid_argument("unknown fault kind '" + kind + "'");
  }
  fault.code = description.value("code", fault.code);
  fault.text = description.value("text", fault.text);
  const int64_t delay = description.value("delayMs", int64_t{0});
  // Out-of-range delays are refused here, whereas set() cuts an overlong one down to kMaxDelay.
  if (delay < 0 || delay > Faults::kMaxDelay.count()) throw std::invalid_argument("delayMs out of range");
  fault.delay = std::chrono::milliseconds(delay);
  fault.times = description.value("times", 1);
  // take() counts down only positive values, so a 0 would never run out, just like a negative
  // count.
  if (fault.times == 0) throw std::invalid_argument("times must not be 0");
  return fault;
}

void Faults::set(const std::string& service, const std::string& method, Fault fault) {
  if (fault.delay > kMaxDelay) fault.delay = kMaxDelay;
  std::lock_guard<std::mutex> lock(mutex_);
  faults_[{service, method}] = std::move(fault);
}

void Faults::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
  versions_.clear();
  heartbeats_ = Fault::Kind::None;
}

Fault Faults::take(const std::string& service, const std::string& method) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = faults_.find({service, method});
  if (found == faults_.end()) return Fault();
  // Copied before the countdown: with times 2, the first call returns 2 and leaves 1, the second
  // returns 1 and erases the entry, and the third gets a default Fault.
  Fault fault = found->second;
  if (found->second.times > 0 && --found->second.times == 0) faults_.erase(found);
  return fault;
}

bool Faults::pending(const std::string& service, const std::string& method) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only looks; unlike take(), it uses nothing up.
  return faults_.count({service, method}) != 0;
}

void Faults::setVersionAnswer(const std::string& service, const std::wstring* text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (text == nullptr) {
    versions_.erase(service);
  } else {
    versions_[service] = *text;
  }
}

bool Faults::versionAnswer(const std::string& service, std::wstring& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = versions_.find(service);
  if (found == versions_.end()) return false;
  text = found->second;
  return true;
}

void Faults::setHeartbeats(Fault::Kind kind) {
  if (kind != Fault::Kind::None && kind != Fault::Kind::Silent && kind != Fault::Kind::Drop) {
    throw std::invalid_argument("heartbeats are answered, silent or dropped");
  }
  std::lock_guard<std::mutex> lock(mutex_);
  heartbeats_ = kind;
}

Fault Faults::heartbeatFault() {
  std::lock_guard<std::mutex> lock(mutex_);
  Fault fault;
  fault.kind = heartbeats_;
  fault.times = -1;
  return fault;
}

}  // namespace kyrstandin
