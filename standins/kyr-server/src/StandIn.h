#pragma once

// The stand-in KYR server: a dorvi core serving the KYR services under their registry names from state held
// in memory, with a call journal and switchable faults. Test-only; never installed or shipped.
//
// In-process:  kyrstandin::StandIn standIn(options); ... standIn.uri() ...   (stops in its destructor)
// As a program: kyr-standin (see main.cpp), the same object behind a command line and a control channel.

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
  //   {"metering": true}              the metering records received so far, as {"records": [...]}
  //   {"tokenExchange": {"status": 299, "body": "", "times": 1, "skipCloseNotify": false}}
  //                                   the authentication server's next answers
  // Answers {"ok": true, ...} or {"ok": false, "error": "..."}.
  nlohmann::json control(const nlohmann::json& command);

  // Ends serving: late answers stop waiting, the services leave the core, the core shuts down (waiting for
  // its threads). A second call does nothing.
  void stop();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kyrstandin
