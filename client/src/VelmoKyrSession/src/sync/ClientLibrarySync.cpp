#include "sync/ClientLibrarySync.h"

#include <stdexcept>

ClientLibrarySync::ClientLibrarySync(const std::string& libraryPath) {
  if (!library_.load(libraryPath))
    throw std::runtime_error("Cannot load '" + libraryPath + "': " + library_.lastError());
  set_ = library_.function<SetCallback>("KYRSession_SetSynchronizationCallback");
  if (set_ == nullptr)
    throw std::runtime_error("Cannot find 'KYRSession_SetSynchronizationCallback' in '" + libraryPath + "'");
}

ClientLibrarySync::~ClientLibrarySync() { unregisterCallback(); }

void ClientLibrarySync::registerCallback(std::unique_ptr<ISynchronizationCallback> callback) {
  unregisterCallback();
  callback_ = std::move(callback);
  set_(callback_.get());
}

void ClientLibrarySync::unregisterCallback() {
  if (!callback_) return;
  set_(nullptr);
  callback_.reset();
}
