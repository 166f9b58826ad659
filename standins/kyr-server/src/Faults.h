#pragma once

// Faults a test switches on per served method: the next calls of the method fail in the chosen way, for a
// given number of calls (or until cleared).

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace kyrstandin {

struct Fault {
  enum class Kind {
    None,
    ServerError,  // the call is answered with a server error carrying `code` and `text`, without running it
    Drop,         // the call runs, then the connection that carried it is cut before the answer leaves
    Late,         // the answer leaves `delay` later than it would
    Silent,       // the call runs, and no answer ever leaves: the caller waits out its own time-out
  };
  Kind kind = Kind::None;
  int code = 200;
  std::string text = "stand-in fault";
  std::chrono::milliseconds delay{0};
  int times = 1;  // calls the fault applies to; < 0: until cleared

  // {"kind": "error"|"drop"|"late"|"silent", "code": 200, "text": "...", "delayMs": 100, "times": 1}; throws
  // std::invalid_argument for anything else.
  static Fault fromJson(const nlohmann::json& description);
};

class Faults {
public:
  // A late answer waits at most this long, so that no fault can hold a dispatcher thread for ever.
  static constexpr std::chrono::milliseconds kMaxDelay{60000};

  // Replaces the fault of `service`.`method` (registry name or interface name, method name).
  void set(const std::string& service, const std::string& method, Fault fault);
  void clear();
  // The fault that applies to this call, counting it; Kind::None when there is none.
  Fault take(const std::string& service, const std::string& method);
  // Whether a fault of `service`.`method` is still waiting for a call.
  bool pending(const std::string& service, const std::string& method);

  // What getVersion of `service` answers in place of the service's own tag, until reset (a reset with no
  // text) or cleared.
  void setVersionAnswer(const std::string& service, const std::wstring* text);
  bool versionAnswer(const std::string& service, std::wstring& text);

  // How heartbeat calls to every served object are answered: as usual, not at all (Silent), or by cutting
  // the connection that carried them (Drop). Faults set for "heartbeat" of one service come first.
  void setHeartbeats(Fault::Kind kind);
  Fault heartbeatFault();

private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Fault> faults_;
  std::map<std::string, std::wstring> versions_;
  Fault::Kind heartbeats_ = Fault::Kind::None;
};

}  // namespace kyrstandin
