#include <gtest/gtest.h>
#include <log4cxx/appenderskeleton.h>
#include <log4cxx/consoleappender.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>

#include <clocale>
#include <csignal>
#include <cstdlib>

namespace {

// Keeps log4cxx from warning that no appender exists when a test logs without capturing.
class DiscardAppender : public log4cxx::AppenderSkeleton {
public:
  void append(const log4cxx::spi::LoggingEventPtr&, log4cxx::helpers::Pool&) override {}
  void close() override {}
  bool requiresLayout() const override { return false; }
};

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  std::signal(SIGPIPE, SIG_IGN);
  auto root = log4cxx::Logger::getRootLogger();
  // Everything is enabled, so the logging paths of the code under test run in every test.
  root->setLevel(log4cxx::Level::getTrace());
  if (std::getenv("KYR_TEST_LOG") != nullptr) {
    root->addAppender(std::make_shared<log4cxx::ConsoleAppender>(
        std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR("%d %-5p %c [%t] %m%n")),
        log4cxx::ConsoleAppender::getSystemErr()));
  } else {
    root->addAppender(std::make_shared<DiscardAppender>());
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
