#include <gtest/gtest.h>
#include <log4cxx/appenderskeleton.h>
#include <log4cxx/consoleappender.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>

#include <clocale>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

// Keeps log4cxx from warning that no appender exists when a test logs without capturing.
class DiscardAppender : public log4cxx::AppenderSkeleton {
public:
  void append(const log4cxx::spi::LoggingEventPtr&, log4cxx::helpers::Pool&) override {}
  void close() override {}
  bool requiresLayout() const override { return false; }
};

// Tests never read the user's own settings: proxy settings, certificate stores and configuration come
// from an empty folder of their own unless a test sets them.
std::string isolateUserSettings() {
  std::string home = (std::filesystem::temp_directory_path() / "kyrtest-home-XXXXXX").string();
  if (mkdtemp(home.data()) == nullptr) return {};
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"}) {
    unsetenv(v);
  }
  return home;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string home = isolateUserSettings();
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
  const int result = RUN_ALL_TESTS();
  std::error_code ignored;
  if (!home.empty()) std::filesystem::remove_all(home, ignored);
  return result;
}
