/*
 * Copies log4cxx events into every registered capture so that tests can examine what was logged. A
 * capture registers its Impl with the one root appender when constructed, and append() then stores
 * each event that reaches it in all registered Impls. Queries work on a snapshot taken under the
 * capture's own mutex, so other threads may go on logging meanwhile.
 */
#include "testing/LogCapture.h"

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/logger.h>
#include <log4cxx/spi/loggingevent.h>

#include <algorithm>
#include <mutex>

namespace kyrtest {

struct LogCapture::Impl {
  mutable std::mutex mutex;
  std::vector<LogEvent> events;
};

namespace {

// One appender on the root logger for the whole test program, attached at the first capture and never
// removed: removing an appender while another thread logs through it is not safe in log4cxx. Captures
// register with it instead.
class CaptureAppender : public log4cxx::AppenderSkeleton {
public:
  static CaptureAppender& instance() {
    // The shared_ptr itself is on the heap and never deleted, so the appender outlives static
    // destruction and late logging still finds it.
    static std::shared_ptr<CaptureAppender>* appender = [] {
      auto* a = new std::shared_ptr<CaptureAppender>(std::make_shared<CaptureAppender>());
      (*a)->setName(LOG4CXX_STR("kyrtest-capture"));
      log4cxx::Logger::getRootLogger()->addAppender(*a);
      return a;
    }();
    return **appender;
  }

  void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&) override {
    // Held until every capture has its copy, so remove() waits for a running append(). Lock order
    // is mutex_, then the capture's mutex.
    std::lock_guard<std::mutex> hold(mutex_);
    if (captures_.empty()) return;
    LogEvent e;
    e.logger = event->getLoggerName();
    e.level = event->getLevel()->toString();
    e.message = event->getMessage();
    for (LogCapture::Impl* c : captures_) {
      std::lock_guard<std::mutex> holdCapture(c->mutex);
      c->events.push_back(e);
    }
  }
  void close() override {}
  bool requiresLayout() const override { return false; }

  void add(LogCapture::Impl* c) {
    std::lock_guard<std::mutex> hold(mutex_);
    captures_.push_back(c);
  }
  void remove(LogCapture::Impl* c) {
    std::lock_guard<std::mutex> hold(mutex_);
    captures_.erase(std::remove(captures_.begin(), captures_.end(), c), captures_.end());
  }

private:
  std::mutex mutex_;
  std::vector<LogCapture::Impl*> captures_;
};

}  // namespace

LogCapture::LogCapture() : impl_(new Impl) { CaptureAppender::instance().add(impl_); }

LogCapture::~LogCapture() {
  // Must come before the delete: once remove() returns, append() can no longer reach impl_.
  CaptureAppender::instance().remove(impl_);
  delete impl_;
}

std::vector<LogEvent> LogCapture::events() const {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  return impl_->events;
}

// An empty argument matches everything; otherwise names must be equal, so "net" does not select
// "net.http".
std::vector<LogEvent> LogCapture::events(const std::string& logger, const std::string& level) const {
  std::vector<LogEvent> out;
  for (auto& e : events()) {
    if ((logger.empty() || e.logger == logger) && (level.empty() || e.level == level)) out.push_back(e);
  }
  return out;
}

size_t LogCapture::count(const std::string& logger, const std::string& level) const {
  return events(logger, level).size();
}

bool LogCapture::contains(const std::string& text) const {
  for (auto& e : events()) {
    if (e.message.find(text) != std::string::npos) return true;
  }
  return false;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  impl_->events.clear();
}

}  // namespace kyrtest
