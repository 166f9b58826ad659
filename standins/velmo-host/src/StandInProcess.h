#pragma once

// The stand-in KYR server as a process of its own, started for a test: it listens on a loopback port of
// its choice and takes control commands (faults, journal) on its standard input. Test-only.
//
// Ownership: the process ends with the object (SIGTERM, then SIGKILL after a bound). Thread: one thread
// at a time. Failure: std::runtime_error when the program cannot start or does not report its URI in time.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmohost {

class StandInProcess {
public:
  // `program`: the kyr-standin program; `seed`: its fixture file; `listen`: the URI to listen on; `more`:
  // further arguments of the program (an authentication server, its certificate).
  StandInProcess(const std::string& program, const std::string& seed,
                 const std::string& listen = "tcp://127.0.0.1:0", const std::vector<std::string>& more = {});
  ~StandInProcess();
  StandInProcess(const StandInProcess&) = delete;
  StandInProcess& operator=(const StandInProcess&) = delete;

  // The URI the server listens on, as it reported it.
  const std::string& uri() const { return uri_; }
  // The server's process id, while it runs (for its resource use as /proc shows it).
  pid_t pid() const { return pid_; }
  // The authentication server's URI as the server reported it; empty without --auth-listen.
  const std::string& authUri() const { return authUri_; }
  // One control command and its answer (see the stand-in's control commands).
  nlohmann::json control(const nlohmann::json& command);
  // The journal's entries so far.
  std::vector<nlohmann::json> journal();
  // Ends the process now (the server becomes unreachable).
  void stop();

private:
  std::string readLine(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::string buffer_;
  std::string uri_;
  std::string authUri_;
};

}  // namespace velmohost
