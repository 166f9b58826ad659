/*
 * Stands in for a real session in tests. Most calls go through step, which first records the call
 * and then throws if failAt selects it, so a failed step still appears in the journal. The run
 * calls also report a state and answer with modeResult. Ticket refreshes are counted instead of
 * recorded.
 */
#pragma once

// Test support: session steps that write every call into a journal and fail or answer as a test sets.

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "KYRCommon/TextConversion.h"
#include "program/SessionSteps.h"

class FakeSessionSteps : public SessionSteps {
public:
  // The step (by the journal name of its call) that throws std::runtime_error("<step> failed"); "*"
  // for an exception of no standard type.
  std::string failAt;
  // Makes the step chosen by failAt throw an int, which a handler for std::exception does not
  // catch.
  bool throwUnknown = false;
  SessionFinishedState modeResult = SessionFinishedState::Finished;
  bool instanceHeld = true;
  std::atomic<bool> ticketHash{true};
  std::atomic<int> refreshes{0};
  std::string refreshFailure;  // thrown by refreshTicket when not empty

  std::vector<std::string> journal() const {
    std::lock_guard<std::mutex> lock(journalMutex_);
    return journal_;
  }
  void note(const std::string& entry) {
    // The lock lets several threads add entries while a test takes its copy through journal.
    std::lock_guard<std::mutex> lock(journalMutex_);
    journal_.push_back(entry);
  }

  void connectToBackend() override {
    step("connectToBackend");
    // Reached only when the step did not throw, so after a failed connect hasSessionManager still
    // answers false.
    bound_ = true;
  }
  void retrieveInfo() override { step("retrieveInfo"); }
  void retrieveResources() override { step("retrieveResources"); }
  void patchWebUIResources() override { step("patchWebUIResources"); }
  void startWidgetServer() override { step("startWidgetServer"); }
  std::wstring constructCommandLine() override {
    step("constructCommandLine");
    return L"--as-server --hidden \"/m/p.prj\"";
  }
  void openProjectCommandLine(const std::wstring& commandLine) override {
    step("openProjectCommandLine " + KYRCommon::wideStringToUtf8(commandLine));
  }
  SessionFinishedState runServerSession() override { return mode("runServerSession"); }
  SessionFinishedState runVerifySession() override { return mode("runVerifySession"); }
  SessionFinishedState runWebUISession() override { return mode("runWebUISession"); }
  SessionFinishedState runRESTSession() override { return mode("runRESTSession"); }
  bool takeInstance() override {
    // Uses note and not step, so failAt cannot make this call throw; the entry shows whether an
    // instance was there to take.
    note(instanceHeld ? "takeInstance" : "takeInstance (none)");
    return instanceHeld;
  }
  void closeProject() override { step("closeProject"); }
  void releaseInstance() override { note("releaseInstance"); }
  bool hasSessionManager() override { return bound_; }
  void setCurrentState(SessionState state, const std::wstring& message) override {
    step("state " + std::to_string(static_cast<int>(state)) + " " + KYRCommon::wideStringToUtf8(message));
  }
  void interruptSession() override { step("interruptSession"); }
  std::mutex& refreshMutex() override { return refreshMutex_; }
  bool hasTicketHash() override { return ticketHash; }
  void refreshTicket() override {
    // Counted before the possible throw, so failed refreshes are included.
    ++refreshes;
    if (!refreshFailure.empty()) throw std::runtime_error(refreshFailure);
  }

private:
  void step(const std::string& name) {
    note(name);
    // Compares only the beginning of the entry: "openProjectCommandLine" also matches the entry
    // that carries the command line after the name. An empty failAt lets every step pass.
    if (failAt.empty() || name.compare(0, failAt.size(), failAt) != 0) return;
    if (throwUnknown) throw 42;
    throw std::runtime_error(failAt + " failed");
  }
  SessionFinishedState mode(const std::string& name) {
    step(name);
    // This is a step too, so a run call leaves two entries, its own name and then a state entry
    // ending in that name, and failAt can select either.
    setCurrentState(SessionState::AsReady, KYRCommon::utf8StringToWide(name));
    return modeResult;
  }

  mutable std::mutex journalMutex_;
  std::vector<std::string> journal_;
  std::mutex refreshMutex_;
  bool bound_ = false;
};
