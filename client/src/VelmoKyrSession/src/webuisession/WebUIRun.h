#pragma once

// The web-UI start-up mode's run, apart from the session object: the check-alive settings of the web UI and
// the order of the run's steps around the web-UI session manager.

#include <filesystem>
#include <string>

#include "DORVI/ICore.h"
#include "VelmoKyrClient/SynchronizationCallback.h"
#include "webuisession/WebUISessionManager.h"

namespace kyrsession {

// How long the web UI may stay idle before the session ends, and how often that is checked, in seconds.
struct WebUICheckAliveSettings {
  int maxIdleTime = 300;
  int checkInterval = 10;
};

// The settings file's two whitespace-separated numbers (maxIdleTime, then checkInterval), each keeping its
// default when the file ends before it; the defaults when there is no file. A maxIdleTime that is not
// longer than two check intervals becomes two check intervals (held to the int range), with a warning.
// Logs on "KYR.VelmoKyrSession".
WebUICheckAliveSettings readWebUICheckAliveSettings(const std::filesystem::path& path);

// What the run needs of the session.
class WebUIRunSteps {
public:
  virtual ~WebUIRunSteps() = default;
  // Loads the client library and registers the synchronisation callback in it; throws on failure.
  virtual void setupSynchronizer() = 0;
  // Tells the platform the session is ready (logged, then state 3 with `message`).
  virtual void reportReady(const std::wstring& message) = 0;
  // The registered synchronisation callback, and its wait: true when all tasks finished, false when a
  // limit passed first.
  virtual ISynchronizationCallback& synchronizationCallback() = 0;
  virtual bool waitForTasks() = 0;
  // Tells the client library to call the synchronisation callback no more.
  virtual void unregisterSynchronizationCallback() = 0;
  // "tcp://<host>:<port>" of the modelling system's web-UI interfaces.
  virtual std::string webUIEndPoint() = 0;
  // The application's main folder, which holds the check-alive settings file.
  virtual std::filesystem::path mainFolder() = 0;
  virtual DORVI::ICore& core() = 0;
  virtual void stopWidgetServer() = 0;
};

// The settings file in the main folder.
inline constexpr const char* kWebUICheckAliveSettingsFile = "webui-check-alive-settings.txt";

// Runs a web-UI session to its end: ready, the session's one open-ended task, the idle watch, the wait for
// the end (the web UI idle too long, or the model reporting it), then the save of the case and the end of
// the widget server. True when all tasks finished, false when the synchronisation's limits passed first.
// An exception after the watch has started stops the watch (saving the case) before it leaves.
bool runWebUI(WebUIRunSteps& steps, const WebUISessionBounds& bounds = WebUISessionBounds());

}  // namespace kyrsession
