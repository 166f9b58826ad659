#pragma once

#include <mutex>
#include <string>

#include "program/StartupOptions.h"

// Result of a run mode.
enum class SessionFinishedState { Timeout = 0, Errors = 1, Finished = 2 };

// Session states as the session manager receives them.
enum class SessionState : int { Initializing = 2, AsReady = 3, Running = 4, Closing = 5, AsFinished = 6, AsError = 8 };

// The session object's steps as the session road calls them, in the road's order. The road runs on the
// main thread; only hasTicketHash and refreshTicket run on the refresh thread, which holds refreshMutex
// while it calls them. Every step reports failure by throwing.
class SessionSteps {
public:
  virtual ~SessionSteps() = default;

  virtual void connectToBackend() = 0;
  virtual void retrieveInfo() = 0;
  virtual void retrieveResources() = 0;
  virtual void patchWebUIResources() = 0;
  virtual void startWidgetServer() = 0;
  virtual std::wstring constructCommandLine() = 0;
  // Opens the project in the hosted modelling system; its result is not examined.
  virtual void openProjectCommandLine(const std::wstring& commandLine) = 0;

  virtual SessionFinishedState runServerSession() = 0;
  virtual SessionFinishedState runVerifySession() = 0;
  virtual SessionFinishedState runWebUISession() = 0;
  virtual SessionFinishedState runRESTSession() = 0;

  // Whether the hosted instance is still held; takeInstance hands it to the road (the session object no
  // longer holds it), closeProject closes the project on what the road took, releaseInstance lets it go.
  virtual bool takeInstance() = 0;
  virtual void closeProject() = 0;
  virtual void releaseInstance() = 0;

  // Whether the session manager has been bound (by connectToBackend), so that a state can be sent.
  virtual bool hasSessionManager() = 0;
  // Reports the state; the answer is not examined.
  virtual void setCurrentState(SessionState state, const std::wstring& message) = 0;
  // Asks the platform to end the session; the answer is not examined.
  virtual void interruptSession() = 0;

  // The lock under which the ticket is replaced; every reader of the ticket copies it under this lock.
  virtual std::mutex& refreshMutex() = 0;
  // Under the refresh lock: whether the ticket carries a hash (only such a ticket can be refreshed), and
  // the replacement of the ticket by a refreshed one.
  virtual bool hasTicketHash() = 0;
  virtual void refreshTicket() = 0;
};
