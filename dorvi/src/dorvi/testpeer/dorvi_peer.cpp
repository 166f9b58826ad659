// A second process with its own core, for the two-process tests and the benchmark.
//
//   dorvi_peer --listen URI [--listen-options OPTIONS] [--no-binary] [--no-json] [--call URI]
//              [--call-options OPTIONS] [--log LEVEL]
//
// Makes a core (the encodings as the switches say), starts a listen service on URI with OPTIONS (the
// network module's channel-server options, e.g. CertificateFile and PrivateKeyFile for ssl and wss),
// activates a PeerObject, names it "PeerObject" in the core's object store and prints "OBJECT <object
// URI>". With --call it then calls "add"(20, 22) on the object at that URI and prints "CALLED <sum>" or
// "CALL FAILED <text>". While a "wait" call is served it prints "WAITING". When its standard input ends it
// shuts the core down, prints "BYE" and ends with 0; a failure before that prints "ERROR <text>" and ends
// with 1. Log events (at LEVEL, "warn" by default) go to standard error.

#include <log4cxx/consoleappender.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>

#include "DORVI/Config.h"
#include "DORVI/Exception.h"
#include "DORVI/IConnectionService.h"
#include "DORVI/ICore.h"
#include "DORVI/IObjectRegistrar.h"
#include "PeerObject.h"

namespace {

struct Arguments {
  std::string listen;
  std::string listenOptions;
  std::string call;
  std::string callOptions;
  std::string log = "warn";
  bool binary = true;
  bool json = true;
};

bool parse(int argc, char** argv, Arguments& a) {
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    const bool hasValue = k + 1 < argc;
    if (arg == "--no-binary") {
      a.binary = false;
    } else if (arg == "--no-json") {
      a.json = false;
    } else if (arg == "--listen" && hasValue) {
      a.listen = argv[++k];
    } else if (arg == "--listen-options" && hasValue) {
      a.listenOptions = argv[++k];
    } else if (arg == "--call" && hasValue) {
      a.call = argv[++k];
    } else if (arg == "--call-options" && hasValue) {
      a.callOptions = argv[++k];
    } else if (arg == "--log" && hasValue) {
      a.log = argv[++k];
    } else {
      return false;
    }
  }
  return !a.listen.empty();
}

// Lines on standard output are the parent's protocol; they are written whole, from any thread.
void say(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> guard(mutex);
  std::cout << line << std::endl;
}

void setUpLogging(const std::string& level) {
  auto root = log4cxx::Logger::getRootLogger();
  root->setLevel(log4cxx::Level::toLevel(level, log4cxx::Level::getWarn()));
  root->addAppender(std::make_shared<log4cxx::ConsoleAppender>(
      std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR("peer %d %-5p %c [%t] %m%n")),
      log4cxx::ConsoleAppender::getSystemErr()));
}

// Returns when standard input ends.
void awaitEndOfInput() {
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

int run(const Arguments& a) {
  Common::SmartPtr<DORVI::IConfig> config(DORVI::ICore::standardConfig());
  config->setBinaryAllowed(a.binary);
  config->setJSONAllowed(a.json);
  Common::SmartPtr<DORVI::ICore> core(DORVI::ICore::createInstance(nullptr, config.get()));
  Common::SmartPtr<dorvipeer::PeerObjectSkeleton> object(new dorvipeer::PeerObjectSkeleton());
  object->onWait = [] { say("WAITING"); };
  try {
    Common::SmartPtr<DORVI::IConnectionService> service(
        core->startListenService(a.listen.c_str(), a.listenOptions.c_str()));
    core->activate(object.get(), __FILE__, __LINE__);
    core->getObjectRegistrar()->registerObject("PeerObject", object.get());
    say("OBJECT " + service->object2uri(object.get()));
    if (!a.call.empty()) {
      try {
        Common::SmartPtr<DORVI::IRemoteObject> remote(core->uri2object(a.call.c_str(), a.callOptions.c_str()));
        if (!remote) throw std::runtime_error("no object at " + a.call);
        say("CALLED " + std::to_string(dorvipeer::PeerObjectStub(remote.get()).add(20, 22)));
      } catch (const std::exception& e) {
        say(std::string("CALL FAILED ") + e.what());
      }
    }
    awaitEndOfInput();
    core->getObjectRegistrar()->unregisterObject("PeerObject");
    core->deactivate(object.get());
  } catch (...) {
    core->shutdown(false);
    throw;
  }
  core->shutdown(true);
  say("BYE");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  Arguments arguments;
  if (!parse(argc, argv, arguments)) {
    std::cerr << "usage: dorvi_peer --listen URI [--listen-options OPTIONS] [--no-binary] [--no-json] "
                 "[--call URI] [--call-options OPTIONS] [--log LEVEL]"
              << std::endl;
    return 2;
  }
  setUpLogging(arguments.log);
  try {
    return run(arguments);
  } catch (const std::exception& e) {
    say(std::string("ERROR ") + e.what());
  } catch (...) {
    say("ERROR unknown exception");
  }
  return 1;
}
