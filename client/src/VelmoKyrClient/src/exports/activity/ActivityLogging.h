#pragma once

// How long the session spends in named activities and how much memory the process uses meanwhile, sent
// to the server's metering service. One activity, "overall", spans the logging; each solver run adds (or
// adds to) an activity named after the solver and its version. A snapshot thread credits the time since
// the last snapshot, and the memory, to the innermost running activity at each snapshot interval, and
// sends the totals at each report interval, once at start and once at stop.
//
// Thread: begin and end come from the modelling system's thread (its solver events), start and stop from
// the thread that starts and ends the client; all state is under the service's lock, which a report
// releases around the reporter's call so that a slow remote call never holds up a begin or end. stop
// waits for the snapshot thread, so it is refused on that thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velmokyr/metering/Records.h"

namespace velmokyr {
namespace client {
namespace ActivityLogging {

struct SingleActivity {
  std::wstring name;
  std::int64_t duration = 0;    // milliseconds
  std::int64_t peakMemory = 0;  // bytes
};

class IActivityLogger {
public:
  virtual ~IActivityLogger() = default;
  virtual void beginActivity(const wchar_t* name) = 0;
  virtual void endActivity(const wchar_t* name) = 0;
};

// Sends one report; never raises.
class IActivityReporter {
public:
  virtual ~IActivityReporter() = default;
  virtual void reportActivity(const velmokyr::metering::SessionCharacteristics& characteristics,
                              const std::vector<SingleActivity>& activities) = 0;
};

class ActivityLoggingService : public IActivityLogger {
public:
  explicit ActivityLoggingService(velmokyr::metering::SessionCharacteristics characteristics);
  ~ActivityLoggingService() override;
  ActivityLoggingService(const ActivityLoggingService&) = delete;
  ActivityLoggingService& operator=(const ActivityLoggingService&) = delete;

  void beginActivity(const wchar_t* name) override;
  void endActivity(const wchar_t* name) override;

  // Begins logging: "overall" begins, the first report goes out, the snapshot thread starts. Intervals
  // below 1 ms are taken as 1 ms. A service that is already logging is left as it is.
  void start(std::int64_t snapshotMs, std::int64_t reportMs, std::shared_ptr<IActivityReporter> reporter);
  // Ends logging: the snapshot thread is joined, "overall" ends, the final report goes out and the table
  // empties. Returns false, doing nothing, on the snapshot thread itself (it would wait for itself) and on
  // a service that is not logging.
  bool stop();

  // The process's resident memory in bytes (0 when it cannot be read).
  static std::int64_t currentMemoryUsage();

private:
  using Lock = std::unique_lock<std::mutex>;
  void beginActivityInternal(const std::wstring& name);
  void endActivityInternal(const std::wstring& name);
  void takeSnapshot();
  void report(Lock& lock);
  void snapshotThread();

  std::mutex lock_;
  std::condition_variable wake_;
  const velmokyr::metering::SessionCharacteristics characteristics_;
  std::int64_t snapshotMs_ = 500;
  std::int64_t reportMs_ = 60000;
  std::shared_ptr<IActivityReporter> reporter_;
  bool running_ = false;
  std::thread thread_;
  std::chrono::system_clock::time_point lastSnapshot_;
  std::map<std::wstring, std::shared_ptr<SingleActivity>> table_;
  std::deque<std::shared_ptr<SingleActivity>> stack_;
  bool starting_ = false;
};

}  // namespace ActivityLogging
}  // namespace client
}  // namespace velmokyr
