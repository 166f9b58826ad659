// webui-peer: what a hosted modelling system serves for its web user interface, as a process of its own on
// our core. Test-only; never installed or shipped.
//
//   webui-peer [--listen URI] [--interface Dispatchable2|Dispatchable|none] [--version TAG] [--idle-ms N]
//              [--save-delay-ms N] [--save-code N] [--save-description TEXT] [--no-callback]
//              [--statistics-idle-ms N]
//
// Serves one dispatch object under "dispatchable/Dispatchable2" (the default) or the deprecated
// "dispatchable/Dispatchable" (or none), and the core's own statistics service beside it. idleTime answers
// --idle-ms. With --statistics-idle-ms the statistics service is a scripted one in place of the core's: its
// "idleTime" is that many milliseconds, printing "STATISTICS <ms>" for every snapshot it answers, and a line
// "IDLE <ms>" on standard input changes it.
// A Dispatchable2 save is answered --save-delay-ms later by calling the caller's save callback with the
// status (--save-code, --save-description), or never with --no-callback; a Dispatchable save returns after
// the delay, failing with the code and description as a user exception when the code is not 0. --version
// makes getVersion answer another tag. Telemetry starts from the environment, as in the real peer.
//
// Prints "LISTENING <core URI>" once it serves, then one line per call: "SAVE", "CALLBACK <code>" when the
// callback has been sent (or "CALLBACK FAILED <text>"), "QUIT". Ends at the end of standard input, printing
// "STOPPED" (a signal ends it as it ends any program).

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DORVI/Exception.h"
#include "DORVI/IConfig.h"
#include "DORVI/IConnectionService.h"
#include "DORVI/ICore.h"
#include "DORVI/IObjectRegistrar.h"
#include "DORVI/Statistics.h"
#include "common/CharSetConverter.h"
#include "common/TextConversion.h"
#include "tellum/ITelemetryProvider.h"
#include "velmokyr/dispatchable/Services.h"

namespace {

// No scripted wait may hold a thread longer than this.
constexpr int kMaxDelayMs = 30000;
// Saves whose callback is still pending at one time.
constexpr size_t kMaxPendingSaves = 64;

struct Script {
  std::wstring version;
  int64_t idleMs = 0;
  std::atomic<int64_t> statisticsIdleMs{-1};  // -1: the core's own statistics
  int saveDelayMs = 0;
  dispatchable::Status status;
  bool callback = true;
};

std::mutex outputLock;
void say(const std::string& line) {
  std::lock_guard<std::mutex> hold(outputLock);
  std::cout << line << std::endl;
}

// The callbacks of asynchronous saves, each sent from a thread of its own after the scripted delay; stop ends
// the waits early (no callback is sent then) and joins the threads.
class Callbacks {
public:
  bool start(Common::SmartPtr<dispatchable::ISaveCallback> callback, int delayMs, dispatchable::Status status) {
    std::lock_guard<std::mutex> hold(lock_);
    if (stopping_ || threads_.size() >= kMaxPendingSaves) return false;
    threads_.emplace_back([this, callback, delayMs, status] {
      {
        std::unique_lock<std::mutex> wait(lock_);
        if (ended_.wait_for(wait, std::chrono::milliseconds(delayMs), [this] { return stopping_; })) return;
      }
      try {
        callback->call(status);
        say("CALLBACK " + std::to_string(status.code));
      } catch (const std::exception& e) {
        say(std::string("CALLBACK FAILED ") + e.what());
      }
    });
    return true;
  }
  void stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
      threads.swap(threads_);
    }
    ended_.notify_all();
    for (auto& t : threads) t.join();
  }

private:
  std::mutex lock_;
  std::condition_variable ended_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

std::wstring versionOr(const Script& script, const wchar_t* own) {
  return script.version.empty() ? std::wstring(own) : script.version;
}

class Dispatchable2 : public dispatchable::Dispatchable2Skeleton {
public:
  Dispatchable2(const Script& script, Callbacks& callbacks) : script_(script), callbacks_(callbacks) {}
  std::wstring getVersion() override { return versionOr(script_, dispatchable::Dispatchable2Methods::version); }
  int64_t idleTime() override { return script_.idleMs; }
  void save(dispatchable::ISaveCallback* onSave) override {
    say("SAVE");
    if (onSave == nullptr || !script_.callback) return;
    if (!callbacks_.start(Common::SmartPtr<dispatchable::ISaveCallback>(onSave), script_.saveDelayMs, script_.status))
      say("CALLBACK FAILED too many saves pending");
  }
  void quit() override { say("QUIT"); }

private:
  const Script& script_;
  Callbacks& callbacks_;
};

class Dispatchable : public dispatchable::DispatchableSkeleton {
public:
  explicit Dispatchable(const Script& script) : script_(script) {}
  std::wstring getVersion() override { return versionOr(script_, dispatchable::DispatchableMethods::version); }
  int64_t idleTime() override { return script_.idleMs; }
  void save() override {
    say("SAVE");
    std::this_thread::sleep_for(std::chrono::milliseconds(script_.saveDelayMs));
    if (script_.status.code != 0) {
      throw DORVI::UserException(script_.status.code, script_.status.description.c_str(), false);
    }
  }
  void quit() override { say("QUIT"); }

private:
  const Script& script_;
};

// The statistics service with a scripted idle time, registered under the core's own name in its place.
class ScriptedStatistics : public internals::StatisticsServiceSkeleton {
public:
  explicit ScriptedStatistics(const Script& script) : script_(script) {}
  internals::StatisticsSnapshot getSnapshot(const wchar_t* filter) override {
    const int64_t idle = script_.statisticsIdleMs.load();
    say("STATISTICS " + std::to_string(idle));
    internals::StatisticsSnapshot snapshot;
    snapshot.dateTime = DORVI::Statistics::now();
    if (filter == nullptr || *filter == L'\0' || std::wstring(filter) == L"idleTime") {
      internals::SnapShotKeyValue pair;
      pair.key = L"idleTime";
      pair.value = DORVI::AnyW(idle);
      snapshot.data.push_back(std::move(pair));
    }
    return snapshot;
  }

private:
  const Script& script_;
};

int usage() {
  std::cerr << "usage: webui-peer [--listen URI] [--interface Dispatchable2|Dispatchable|none] [--version TAG]"
               " [--idle-ms N] [--save-delay-ms N] [--save-code N] [--save-description TEXT] [--no-callback]"
               " [--statistics-idle-ms N]"
            << std::endl;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_CTYPE, "");
  std::string listen = "tcp://127.0.0.1:0";
  std::string interfaceName = "Dispatchable2";
  Script script;
  try {
    for (int k = 1; k < argc; ++k) {
      const std::string arg = argv[k];
      if (arg == "--no-callback") {
        script.callback = false;
        continue;
      }
      if (k + 1 >= argc) return usage();
      const std::string value = argv[++k];
      if (arg == "--listen") {
        listen = value;
      } else if (arg == "--interface" && (value == "Dispatchable2" || value == "Dispatchable" || value == "none")) {
        interfaceName = value;
      } else if (arg == "--version") {
        script.version = Common::utf8ToWide(value);
      } else if (arg == "--idle-ms") {
        script.idleMs = std::stoll(value);
      } else if (arg == "--statistics-idle-ms") {
        script.statisticsIdleMs = std::max<int64_t>(0, std::stoll(value));
      } else if (arg == "--save-delay-ms") {
        script.saveDelayMs = std::clamp(std::stoi(value), 0, kMaxDelayMs);
      } else if (arg == "--save-code") {
        script.status.code = std::stoi(value);
      } else if (arg == "--save-description") {
        script.status.description = Common::utf8ToWide(value);
      } else {
        return usage();
      }
    }
  } catch (const std::exception&) {
    return usage();
  }

  ::signal(SIGPIPE, SIG_IGN);
  tellum::ITelemetryProvider::instance().initializeFromEnvironment({{"service.name", "webui-peer"}});
  Callbacks callbacks;
  int rc = 0;
  try {
    Common::SmartPtr<DORVI::IConfig> config(DORVI::ICore::standardConfig());
    config->setBinaryAllowed(true);
    config->setJSONAllowed(true);
    Common::SmartPtr<DORVI::ICore> core(DORVI::ICore::createInstance(nullptr, config.get()));
    Common::SmartPtr<DORVI::IConnectionService> service(core->startListenService(listen.c_str(), ""));
    const bool current = interfaceName == "Dispatchable2";
    const bool deprecatedOnly = interfaceName == "Dispatchable";
    Common::SmartPtr<Dispatchable2> current2(current ? new Dispatchable2(script, callbacks) : nullptr);
    Common::SmartPtr<Dispatchable> deprecated(deprecatedOnly ? new Dispatchable(script) : nullptr);
    DORVI::ISkeletonObject* served = current ? static_cast<DORVI::ISkeletonObject*>(current2.get()) : deprecated.get();
    if (served) core->activate(served, __FILE__, __LINE__);
    if (current) {
      core->getObjectRegistrar()->registerObject(dispatchable::Dispatchable2Stub::registryName, current2.get());
    } else if (deprecatedOnly) {
      core->getObjectRegistrar()->registerObject(dispatchable::DispatchableStub::registryName, deprecated.get());
    }
    Common::SmartPtr<ScriptedStatistics> statistics(script.statisticsIdleMs >= 0 ? new ScriptedStatistics(script)
                                                                                 : nullptr);
    if (statistics) {
      core->activate(statistics.get(), __FILE__, __LINE__);
      core->getObjectRegistrar()->registerObject("@DORVI.Statistics", statistics.get());
    }
    say(std::string("LISTENING ") + service->getLocalURI());
    // Commands, one a line; the input's end stops the peer. A line longer than the buffer is dropped.
    std::string pending;
    for (;;) {
      char buffer[256];
      const ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
      if (n < 0) continue;
      pending.append(buffer, static_cast<size_t>(n));
      for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        const std::string command = pending.substr(0, end);
        if (command.rfind("IDLE ", 0) == 0 && statistics) {
          try {
            script.statisticsIdleMs = std::max<int64_t>(0, std::stoll(command.substr(5)));
          } catch (const std::exception&) {
          }
        }
      }
      if (pending.size() > sizeof buffer) pending.clear();
    }
    callbacks.stop();
    service->close();
    if (served) core->deactivate(served);
    if (statistics) core->deactivate(statistics.get());
    core->shutdown(true);
  } catch (const std::exception& e) {
    std::cerr << "webui-peer: " << e.what() << std::endl;
    callbacks.stop();
    rc = 1;
  }
  if (rc == 0) say("STOPPED");
  return rc;
}
