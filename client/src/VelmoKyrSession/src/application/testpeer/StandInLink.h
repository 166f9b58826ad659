/*
 * Gives the tests a ready connection: the constructor creates the core, then its object register,
 * signs in and binds the storage service, each step using the one before. StorageFetcher then
 * serves package downloads through that link with its ticket and counts them.
 */
#pragma once

// The tests' link to the stand-in KYR server: a core signed in as the fixture's user alice, and a fetcher
// over the client's file transfer.

#include <string>

#include "DORVI/IConfig.h"
#include "DORVI/ICore.h"
#include "DORVI/IObjectRegister.h"
#include "application/ApplicationDownload.h"
#include "exports/FileTransfer.h"
#include "velmokyr/CallFrame.h"
#include "velmokyr/authentication/Services.h"
#include "velmokyr/storage/Services.h"

namespace kyrsessiontest {

struct StandInLink {
  explicit StandInLink(const std::string& uri) {
    Common::SmartPtr<DORVI::IConfig> config(DORVI::ICore::standardConfig());
    config->setInvocationTimeout(10000);
    core = Common::SmartPtr<DORVI::ICore>(DORVI::ICore::createInstance(nullptr, config.get()));
    objects = Common::SmartPtr<DORVI::IObjectRegister>(core->getRemoteObjectRegister(uri.c_str(), ""));
    auto authentication =
        velmokyr::bindService<velmokyr::authentication::KYRAuthenticationServiceStub>(*objects);
    ticket = authentication->Login(L"kyr.example", L"ROOT", L"alice", L"correct horse");
    storage = velmokyr::bindService<velmokyr::storage::KYRStorageServiceStub>(*objects);
  }
  // The proxies are released before the core they came from is shut down; member destruction alone
  // would come too late for that.
  ~StandInLink() {
    storage = nullptr;
    objects = nullptr;
    core->shutdown(true);
  }
  // A copy would shut the same core down a second time.
  StandInLink(const StandInLink&) = delete;
  StandInLink& operator=(const StandInLink&) = delete;

  Common::SmartPtr<DORVI::ICore> core;
  Common::SmartPtr<DORVI::IObjectRegister> objects;
  Common::SmartPtr<velmokyr::storage::IKYRStorageService> storage;
  velmokyr::authentication::KYRTicket ticket;
};

struct StorageFetcher : kyrsession::PackageFetcher {
  explicit StorageFetcher(StandInLink& link) : link(link) {}
  void fetch(const std::wstring& storedId, const std::filesystem::path& path) override {
    // Counted before the transfer, so an attempt that throws counts too.
    ++fetches;
    velmokyr::client::GenericReceiveFile(*link.storage, link.ticket, storedId, path.wstring(), nullptr);
  }
  // Borrowed: the link must outlive the fetcher, so declare it first.
  StandInLink& link;
  int fetches = 0;
};

}  // namespace kyrsessiontest
