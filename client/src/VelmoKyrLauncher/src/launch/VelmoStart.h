#pragma once

// The modelling system's start: its argument vector, its environment, the ticket hand-over block and the
// wait until the client library inside it has taken the ticket.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "DORVI/ICore.h"
#include "velmokyr/authentication/Records.h"

namespace KYRLauncher {

// What the argument vector is made of.
struct StartArguments {
  std::wstring program;           // the release program
  std::wstring unpackFolder;      // the application's unpack folder
  std::wstring packFile;          // the packed application
  std::wstring configFolder;
  std::wstring libraryFolder;
  std::wstring modelName;
  std::wstring modelVersion;
  std::wstring backendUri;        // endpoint + "/ws-proxy/backend/"
  std::wstring environment;       // the ticket user's environment
  std::wstring username;          // the ticket user's name
  std::wstring blockName;         // the hand-over block
  std::wstring runtime;           // the client library's runtime folder; empty: "vc120"
  std::wstring projectArguments;  // one argument when not empty
};

// The argument vector, element 0 the program. Each value is one element, so nothing in it is quoted or
// escaped: a value holding blanks or double quotes reaches the modelling system as it is. "--logcfg" and
// its value only when "<unpack folder>/LoggerConfig.xml" exists. std::runtime_error for a runtime that is
// no plain folder name.
std::vector<std::wstring> buildArgumentList(const StartArguments& arguments);

// The argument vector as one line for the log: each element that was a quoted row on the modelling
// system's command line in double quotes, joined by single blanks.
std::wstring commandLineForLog(const std::vector<std::wstring>& arguments);

// The process's environment ("NAME=value" entries, in order) with "VELMOVERSION=<versionText>" in place of
// any inherited VELMOVERSION entry, at the end.
std::vector<std::wstring> buildEnvironment(const std::vector<std::wstring>& inherited, const std::wstring& versionText);
std::vector<std::wstring> processEnvironment();

// "<major>.<minor>" of a version text "a.b.c.d" (4.98.0.7 gives 4.98); a missing number counts as 0.
std::wstring velmoVersionText(const std::wstring& velmoVersion);

// Writes the ticket in the "binary" encoding into a new hand-over block (owner-only) and returns its name.
// A ticket that cannot be encoded or does not fit the block's 4096 bytes is ServiceException 1516 at once,
// before any block is made.
std::wstring storeTicketForStart(DORVI::ICore& core, const velmokyr::authentication::KYRTicket& ticket);

// Removes the hand-over block (its name and this process's mapping) when it leaves scope, on every path.
class HandOverBlock {
public:
  explicit HandOverBlock(std::wstring name) : name_(std::move(name)) {}
  ~HandOverBlock();
  HandOverBlock(const HandOverBlock&) = delete;
  HandOverBlock& operator=(const HandOverBlock&) = delete;
  const std::wstring& name() const { return name_; }

private:
  std::wstring name_;
};

// How long the start waits for the ticket to be taken: `maxWaits` waits of `slice` each.
struct PickUpWait {
  int maxWaits = 900;
  std::chrono::milliseconds slice{1000};
};

// Starts the program with the argument vector and the environment (in a process group of its own, so it
// outlives the launcher's terminal) and returns once the hand-over block's pick-up counter shows the
// ticket taken, also when that is seen only at the last wait or after the program ended. Throws
// DORVI::UserException 501 with the system's text when the program cannot be started, std::runtime_error
// "VELMO process: premature exit while starting up KYR Application" when it ends without taking the
// ticket, "Application does not appear to start timely." when the waits run out (the program keeps
// running), "VELMO process: WAIT_FAILED" when waiting for it fails. Returns the program's process id.
pid_t startVelmoProcess(const std::wstring& blockName, const std::wstring& program,
                        const std::vector<std::wstring>& arguments, const std::vector<std::wstring>& environment,
                        const PickUpWait& wait = PickUpWait());

}  // namespace KYRLauncher
