/*
 * Loads the client library, resolves its registration export and owns the one callback object
 * handed to it, registering null before that object is deleted.
 */
#include "sync/ClientLibrarySync.h"

#include <stdexcept>

ClientLibrarySync::ClientLibrarySync(const std::string& libraryPath) {
  if (!library_.load(libraryPath))
    throw ClientLibraryError("Cannot load '" + libraryPath + "': " + library_.lastError(), false);
  set_ = library_.function<SetCallback>("KYRSession_SetSynchronizationCallback");
  if (set_ == nullptr)
    throw ClientLibraryError("Cannot find 'KYRSession_SetSynchronizationCallback' in '" + libraryPath + "'", true);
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

void ClientLibrarySync::silenceCallback() {
  // callback_ stays set, so a later unregisterCallback registers null once more and only then
  // deletes the object.
  if (callback_) set_(nullptr);
}
