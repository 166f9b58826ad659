#include "testing/LogCapture.h"

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/logger.h>
#include <log4cxx/spi/loggingevent.h>

#include <mutex>

namespace kyrtest {
namespace {

class CaptureAppender : public log4cxx::AppenderSkeleton {
public:
  void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&) override {
    LogEvent e;
    e.logger = event->getLoggerName();
    e.level = event->getLevel()->toString();
    e.message = event->getMessage();
    std::lock_guard<std::mutex> hold(mutex);
    events.push_back(std::move(e));
  }
  void close() override {}
  bool requiresLayout() const override { return false; }

  mutable std::mutex mutex;
  std::vector<LogEvent> events;
};

}  // namespace

struct LogCapture::Impl {
  std::shared_ptr<CaptureAppender> appender = std::make_shared<CaptureAppender>();
};

LogCapture::LogCapture() : impl_(new Impl) {
  impl_->appender->setName(LOG4CXX_STR("kyrtest-capture"));
  log4cxx::Logger::getRootLogger()->addAppender(impl_->appender);
}

LogCapture::~LogCapture() {
  log4cxx::Logger::getRootLogger()->removeAppender(impl_->appender);
  delete impl_;
}

std::vector<LogEvent> LogCapture::events() const {
  std::lock_guard<std::mutex> hold(impl_->appender->mutex);
  return impl_->appender->events;
}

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
  std::lock_guard<std::mutex> hold(impl_->appender->mutex);
  impl_->appender->events.clear();
}

}  // namespace kyrtest
