// The session host's side of the web-UI interfaces against the stand-in web-UI peer, a process of its own:
// binding with the version check, the idle time, an asynchronous save answered through the host's save
// callback, and the deprecated synchronous save.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DORVI/Exception.h"
#include "DORVI/IObjectRegister.h"
#include "RemoteTestSupport.h"
#include "velmokyr/CallFrame.h"
#include "velmokyr/dispatchable/Services.h"
#include "webuipeer/WebUiPeerProcess.h"

namespace {

using namespace std::chrono_literals;

using kyrtest::WebUiPeer;

// The host's save callback: waits for the status the modelling system reports.
class WebUiSaveCallback : public dispatchable::SaveCallbackSkeleton {
public:
  // Stores the status and the flag under the lock that wait() holds when it reads them, so a
  // waiter never sees the flag without its status. A second call would overwrite the first status.
  void call(const dispatchable::Status& status) override {
    std::lock_guard<std::mutex> hold(lock_);
    status_ = status;
    called_ = true;
    changed_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit, dispatchable::Status& status) {
    std::unique_lock<std::mutex> hold(lock_);
    // The predicate makes an answer that came before the wait count at once, and keeps a spurious
    // wake-up from ending it. When the limit passes, `status` is left as the caller had it.
    if (!changed_.wait_for(hold, limit, [&] { return called_; })) return false;
    status = status_;
    return true;
  }

private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool called_ = false;
  dispatchable::Status status_;
};

struct Host {
  explicit Host(const std::string& uri) : core(remotetest::makeCore("any")) {
    objects = core->getRemoteObjectRegister(uri.c_str(), "");
  }
  ~Host() {
    // The register is let go before the core shuts down; left to the member destructors, it would
    // be released only after shutdown.
    objects = nullptr;
    core->shutdown(true);
  }
  Common::SmartPtr<DORVI::ICore> core;
  Common::SmartPtr<DORVI::IObjectRegister> objects;
};

TEST(WebUiPeer, SaveThroughDispatchable2IsAnsweredThroughTheSaveCallback) {
  WebUiPeer peer({"--idle-ms", "1234", "--save-delay-ms", "50", "--save-code", "5", "--save-description", "saved"});
  Host host(peer.uri());
  Common::SmartPtr<dispatchable::IDispatchable2> dispatch =
      velmokyr::bindService<dispatchable::Dispatchable2Stub>(*host.objects);
  ASSERT_TRUE(dispatch);
  EXPECT_EQ(dispatch->idleTime(), 1234);
  Common::SmartPtr<WebUiSaveCallback> callback(new WebUiSaveCallback());
  // Not activated: refused before anything is sent.
  EXPECT_THROW(dispatch->save(callback.get()), DORVI::InvalidUseException);
  // The same callback that was refused just above is accepted from here on, because the core now
  // has it as an active object.
  host.core->activate(callback.get(), __FILE__, __LINE__);
  dispatch->save(callback.get());
  dispatchable::Status status;
  ASSERT_TRUE(callback->wait(10s, status));
  EXPECT_EQ(status.code, 5);
  EXPECT_EQ(status.description, L"saved");
  // The peer's lines are read in order, which also checks the refused save: had it reached the
  // peer, a second SAVE would stand where "CALLBACK 5" is expected.
  EXPECT_EQ(peer.line(5s), "SAVE");
  EXPECT_EQ(peer.line(5s), "CALLBACK 5");
  dispatch->quit();
  EXPECT_EQ(peer.line(5s), "QUIT");
  // The core's statistics service is served beside it.
  Common::SmartPtr<DORVI::IRemoteObject> statistics(host.objects->lookupRemoteObject("@DORVI.Statistics"));
  EXPECT_TRUE(statistics);
  // The callback is withdrawn while the core still runs. The locals declared after `host` then
  // release their references before its destructor shuts the core down.
  host.core->deactivate(callback.get());
}

TEST(WebUiPeer, DeprecatedSaveReturnsWhenTheSaveHasEnded) {
  const struct {
    const char* code;
    int error;  // 0: returns
  } cases[] = {{"0", 0}, {"3", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    WebUiPeer peer({"--interface", "Dispatchable", "--save-delay-ms", "100", "--save-code", c.code});
    Host host(peer.uri());
    // A name the peer does not serve gives a null object, not an exception.
    EXPECT_FALSE(host.objects->lookupRemoteObject(dispatchable::Dispatchable2Stub::registryName));
    Common::SmartPtr<dispatchable::IDispatchable> dispatch =
        velmokyr::bindService<dispatchable::DispatchableStub>(*host.objects);
    ASSERT_TRUE(dispatch);
    const auto started = std::chrono::steady_clock::now();
    int error = 0;
    try {
      dispatch->save();
    } catch (const DORVI::UserException& e) {
      error = e.getErrorCode();
    }
    EXPECT_EQ(error, c.error);
    // Checked for the failing save too: the call must last at least the peer's 100 ms delay,
    // whichever way it ends.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
  }
}

TEST(WebUiPeer, AnotherVersionFailsTheBinding) {
  WebUiPeer peer({"--version", "0000000000000000000000000000000000000000"});
  Host host(peer.uri());
  try {
    velmokyr::bindService<dispatchable::Dispatchable2Stub>(*host.objects);
    FAIL() << "bound";
  } catch (const DORVI::VersionMismatchException& e) {
    // The whole text is compared, so a new interface version or a change of wording has to be
    // carried over here.
    EXPECT_EQ(std::string(e.what()),
              "Remote version ('0000000000000000000000000000000000000000') for object 'dispatchable/Dispatchable2' "
              "does not match the expected version '0c5b93dc1fc244b3c23f0e4986a5d553d013273d'");
  }
}

}  // namespace
