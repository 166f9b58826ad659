// The web-UI start-up mode of the session object: the hosted modelling system serves its web UI itself, and
// the session lasts until that web UI has been idle too long or the model reports the end.
#include <filesystem>
#include <string>

#include "KYRCommon/TextConversion.h"
#include "session/VelmoKyrSession.h"
#include "webuisession/WebUIRun.h"

SessionFinishedState VelmoKyrSession::runWebUISession() {
  auto span = startStepSpan("runWebUISession");
  // A local class of this member function: it reaches the session's own steps as the function does.
  class Steps : public kyrsession::WebUIRunSteps {
  public:
    explicit Steps(VelmoKyrSession& session) : session_(session) {}
    void setupSynchronizer() override { session_.setupSynchronizer(); }
    void reportReady(const std::wstring& message) override { session_.reportReady(message.c_str()); }
    ISynchronizationCallback& synchronizationCallback() override { return *session_.synchronizationCallback(); }
    bool waitForTasks() override { return session_.synchronizationCallback()->Wait(); }
    void unregisterSynchronizationCallback() override { session_.dropSynchronizationCallback(); }
    std::string webUIEndPoint() override {
      return "tcp://" + KYRCommon::wideStringToUtf8(session_.cubeListenHost()) + ":" +
             KYRCommon::wideStringToUtf8(session_.cubeListenPort());
    }
    std::filesystem::path mainFolder() override { return std::filesystem::path(session_.mainFolder()); }
    DORVI::ICore& core() override { return session_.core(); }
    void stopWidgetServer() override { session_.widgetServer().stop(); }

  private:
    VelmoKyrSession& session_;
  } steps(*this);
  return kyrsession::runWebUI(steps) ? SessionFinishedState::Finished : SessionFinishedState::Timeout;
}
