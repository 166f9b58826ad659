#pragma once

// The stand-in KYR server: a dorvi core serving the KYR services under their registry names from state held
// in memory, with a call journal and switchable faults. Test-only; never installed or shipped.
//
// In-process:  kyrstandin::StandIn standIn(options); ... standIn.uri() ...   (stops in its destructor)
// As a program: kyr-standin (see main.cpp), the same object behind a command line and a control channel.

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "Faults.h"
#include "Journal.h"

namespace kyrstandin {

class DomainAcceptor;

struct Options {
  // tcp://, ssl://, or ws:// and wss:// with the path of the core's WebSocket, e.g.
  // "wss://127.0.0.1:0/ws-proxy/backend/" (see WebPaths.h).
  std::string listen = "tcp://127.0.0.1:0";
  // The listening options, e.g. "CertificateFile=cert.pem;PrivateKeyFile=key.pem;" for ssl.
  std::string listenOptions;
  nlohmann::json seed = nlohmann::json::object();
  std::string journalFile;  // empty: the journal is kept in memory only
  // The authentication server's token exchange (see TokenExchange.h), e.g. "https://127.0.0.1:0"; empty:
  // none. Its certificate and key come from authListenOptions, else from listenOptions.
  std::string authListen;
  std::string authListenOptions;
  // The server's side of domain sign-in (see AccountServices.h); null: the password-less one the fixture
  // scripts.
  std::shared_ptr<DomainAcceptor> domainAcceptor;
  // The folder the fixture's archives are named in (see Catalogue.h).
  std::string archiveFolder;
  int invocationTimeoutMs = 10000;
};

// Reads a fixture file (bounded to kMaxSeedBytes); std::invalid_argument when it cannot.
nlohmann::json readSeed(const std::string& path);
constexpr size_t kMaxSeedBytes = 16 << 20;

class StandIn {
public:
  // Starts listening and serving; throws when it cannot.
  explicit StandIn(const Options& options);
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // The core's bound URI, e.g. "tcp://127.0.0.1:40123", for getRemoteObjectRegister.
  std::string uri() const;
  // The authentication server's URI, e.g. "https://127.0.0.1:40124"; empty without Options::authListen.
  std::string authUri() const;
  Journal& journal();
  Faults& faults();
  // Ticket renewals served so far.
  size_t renewals() const;

  // One control command, as the program reads them:
  //   {"fault": {"service": "KYRAuthenticationService", "method": "Login", "kind": "error", "code": 200,
  //              "times": 2}}
  //   {"clear": true}                 every fault off
  //   {"journal": true}               the journal so far, as {"entries": [...]}
  //   {"underWay": true}              the calls under way now
  //   {"unregister": "KYRStorageService"}   the name finds nothing in the object register (a refused bind);
  //   {"register": "KYRStorageService"}     ... until registered again
  //   {"version": {"service": "KYRStorageService", "text": "..."}}   getVersion answers the text;
  //   {"version": {"service": "KYRStorageService"}}                  ... its own tag again
  //   {"heartbeats": "silent"|"drop"|"answer"}   heartbeat calls to every served object go unanswered,
  //                                              cut their connection, or are answered again
  //   {"restart": {"downtimeMs": 200}}       see restart()
  //   {"serviceStart": {"service": "solver", "listenUri": "tcp://..."}}   how a start of the service (or a
  //       launch of the service id) is answered; or "errorCode"/"errorMessage", or "answer": false for never;
  //       with the service alone, unscripted again
  // A getVersion that never answers is the fault {"method": "getVersion", "kind": "silent", "times": -1}.
  //   {"metering": true}              the metering records received so far, as {"records": [...]}
  //   {"tokenExchange": {"status": 299, "body": "", "times": 1, "skipCloseNotify": false}}
  //                                   the authentication server's next answers
  // Answers {"ok": true, ...} or {"ok": false, "error": "..."}.
  nlohmann::json control(const nlohmann::json& command);

  // Whether the service's registry name finds it; false for a name the stand-in does not serve.
  bool setRegistered(const std::string& registryName, bool registered);

  // Stops listening, cuts every connection made to the listening end point, waits `downtime` (at most
  // kMaxDowntime; ends early at stop) and listens again on the same end point. Behind a ws/wss front door
  // it is the core's inner listener that goes and comes back: the door keeps its port and answers 502 in
  // between, as a proxy in front of a restarting server would. State, served objects and faults are kept,
  // as after a server restart clients reconnect to. Throws when it cannot listen again.
  static constexpr std::chrono::milliseconds kMaxDowntime{30000};
  void restart(std::chrono::milliseconds downtime);

  // Ends serving: late answers stop waiting, the services leave the core, the core shuts down (waiting for
  // its threads). A second call does nothing.
  void stop();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kyrstandin
