/*
 * Keeps a table of totals by activity name and a stack of the activities now running, both
 * pointing at the same objects, so time credited through the stack shows up in the table. Each
 * begin, end and snapshot interval charges the time since the previous snapshot to the top of the
 * stack, before a begin or end changes that stack. The internal methods expect the lock to be held
 * already; the report takes the lock object itself because it lets go of it for a while. After a
 * completed stop the service can be started again with empty totals.
 */
#include "exports/activity/ActivityLogging.h"

#include <unistd.h>

#include <cstdio>

#include <log4cxx/logger.h>

#include "KYRCommon/TextConversion.h"

namespace velmokyr {
namespace client {
namespace ActivityLogging {

namespace {

const log4cxx::LoggerPtr& activityLoggingLogger() {
  static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("KYR.Client.ActivityLoggingService");
  return l;
}

}  // namespace

ActivityLoggingService::ActivityLoggingService(velmokyr::metering::SessionCharacteristics characteristics)
    : characteristics_(std::move(characteristics)) {}

ActivityLoggingService::~ActivityLoggingService() {
  // An owner that did not stop: the thread must not outlive the service it runs on.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) stop();
  if (thread_.joinable()) thread_.detach();
}

// The first two numbers in statm are total and resident size in pages, so the second is multiplied
// by the page size: 2560 pages of 4096 bytes give 10485760 bytes, which takeSnapshot logs as 10
// MB.
std::int64_t ActivityLoggingService::currentMemoryUsage() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  long long size = 0;
  long long resident = 0;
  const int read = std::fscanf(statm, "%lld %lld", &size, &resident);
  std::fclose(statm);
  return read == 2 ? static_cast<std::int64_t>(resident) * ::sysconf(_SC_PAGESIZE) : 0;
}

void ActivityLoggingService::beginActivity(const wchar_t* name) {
  Lock lock(lock_);
  beginActivityInternal(name ? name : L"");
}

void ActivityLoggingService::endActivity(const wchar_t* name) {
  Lock lock(lock_);
  endActivityInternal(name ? name : L"");
}

void ActivityLoggingService::beginActivityInternal(const std::wstring& name) {
  // Repeated runs of one solver and version add up in one activity.
  std::shared_ptr<SingleActivity>& activity = table_[name];
  // Indexing the map inserts a null pointer for a new name, and it is filled here before anything
  // reads it.
  if (!activity) {
    activity = std::make_shared<SingleActivity>();
    activity->name = name;
  }
  takeSnapshot();  // credits the time so far to the activity that was innermost until now
  stack_.push_back(activity);
}

void ActivityLoggingService::endActivityInternal(const std::wstring& name) {
  if (stack_.empty()) {
    LOG4CXX_WARN(activityLoggingLogger(), "scope stack is empty while received end activity request for '" << KYRCommon::wideStringToUtf8(name) << "'");
    return;
  }
  // A wrong name is only warned about; the top is popped regardless, so the depth still follows
  // the number of begins and ends. With "overall" and "a" on the stack, ending "b" credits and
  // removes "a".
  if (stack_.back()->name != name)
    LOG4CXX_WARN(activityLoggingLogger(), "scope stack indicates last scope was '" << KYRCommon::wideStringToUtf8(stack_.back()->name)
                                                                     << "' while received end activity request for '"
                                                                     << KYRCommon::wideStringToUtf8(name) << "'");
  // Must come before the pop, or the last stretch of the ending activity would go to the one below
  // it.
  takeSnapshot();
  stack_.pop_back();
}

void ActivityLoggingService::takeSnapshot() {
  const auto now = std::chrono::system_clock::now();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastSnapshot_).count();
  // Moved on even when the stack is empty, so time without a running activity is credited to none
  // later.
  lastSnapshot_ = now;
  const std::int64_t memory = currentMemoryUsage();
  LOG4CXX_INFO(activityLoggingLogger(), "current memory usage is " << memory / 1048576 << " MB");
  if (!stack_.empty()) {
    // Only the innermost activity gains time, so "overall" counts the time outside solver runs.
    SingleActivity& innermost = *stack_.back();
    // The system clock can be set back, which makes the elapsed time negative; that counts as
    // zero. Fractions are cut, so 12.7 ms adds 12.
    innermost.duration += elapsed > 0 ? elapsed : 0;
    innermost.peakMemory = std::max(innermost.peakMemory, memory);
  } else if (!starting_) {
    LOG4CXX_WARN(activityLoggingLogger(), "scope stack is empty while attempting to create a snapshot");
  }
}

void ActivityLoggingService::report(Lock& lock) {
  // Copied by value under the lock, so the reporter can read them while begins and ends change the
  // originals.
  std::vector<SingleActivity> activities;
  for (const auto& entry : table_) activities.push_back(*entry.second);  // in name order
  const std::shared_ptr<IActivityReporter> reporter = reporter_;
  if (!reporter) return;
  lock.unlock();
  try {
    reporter->reportActivity(characteristics_, activities);
  } catch (...) {
    // A reporter never raises; one that does loses only its report.
  }
  lock.lock();
}

void ActivityLoggingService::start(std::int64_t snapshotMs, std::int64_t reportMs,
                                   std::shared_ptr<IActivityReporter> reporter) {
  Lock lock(lock_);
  // A thread that is still joinable while running_ is false belongs to a stop that has not
  // finished joining, so a start is ignored then too.
  if (running_ || thread_.joinable()) return;
  starting_ = true;
  stack_.clear();
  table_.clear();
  snapshotMs_ = std::max<std::int64_t>(snapshotMs, 1);
  reportMs_ = std::max<std::int64_t>(reportMs, 1);
  reporter_ = std::move(reporter);
  running_ = true;
  lastSnapshot_ = std::chrono::system_clock::now();
  beginActivityInternal(L"overall");
  report(lock);  // "overall" at 0 ms
  // The new thread blocks on the lock until this method returns, so it sees the finished setup.
  thread_ = std::thread([this] { snapshotThread(); });
  starting_ = false;
}

void ActivityLoggingService::snapshotThread() {
  Lock lock(lock_);
  using Clock = std::chrono::steady_clock;
  // A report takes no snapshot of its own. With intervals of 500 and 1200 ms and no begin or end,
  // the report at 1200 carries time up to the snapshot at 1000.
  auto nextReport = Clock::now() + std::chrono::milliseconds(reportMs_);
  auto nextSnapshot = Clock::now() + std::chrono::milliseconds(snapshotMs_);
  while (running_) {
    const bool snapshotFirst = nextSnapshot <= nextReport;  // on a tie the snapshot goes first
    const auto due = snapshotFirst ? nextSnapshot : nextReport;
    if (wake_.wait_until(lock, due, [this] { return !running_; })) break;
    if (Clock::now() < due) continue;
    if (snapshotFirst) {
      nextSnapshot = Clock::now() + std::chrono::milliseconds(snapshotMs_);
      takeSnapshot();
    } else {
      // Set before the call, so the reporter's time counts towards the interval; a call longer
      // than the interval makes the next report due at once.
      nextReport = Clock::now() + std::chrono::milliseconds(reportMs_);
      report(lock);
    }
  }
}

bool ActivityLoggingService::stop() {
  if (std::this_thread::get_id() == thread_.get_id()) {
    LOG4CXX_ERROR(activityLoggingLogger(), "stop refused on the snapshot thread");
    return false;
  }
  {
    Lock lock(lock_);
    if (!running_) return false;
    running_ = false;
    wake_.notify_all();
  }
  // Joined without the lock, since the snapshot thread needs it to wake up and see that running_
  // is false.
  if (thread_.joinable()) thread_.join();
  Lock lock(lock_);
  // Ends whatever is on top: a solver activity still open gets the last stretch, with a warning,
  // and the clear below removes the rest.
  endActivityInternal(L"overall");
  report(lock);  // the final report
  stack_.clear();
  table_.clear();
  return true;
}

}  // namespace ActivityLogging
}  // namespace client
}  // namespace velmokyr
