#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "VelmoKyrClient/SynchronizationCallback.h"
#include "common/DynamicLib.h"

// The client library loaded into the session host, with the host's synchronisation object registered through
// the library's KYRSession_SetSynchronizationCallback. The object is handed back (null registered) before it
// is deleted and before the library is unloaded, on every path out of the run, so that no thread of the
// library can call an object that is gone.
// Why the client library could not be used: the file does not load, or it lacks the export.
class ClientLibraryError : public std::runtime_error {
public:
  ClientLibraryError(const std::string& text, bool missingExport)
      : std::runtime_error(text), missingExport_(missingExport) {}
  bool missingExport() const { return missingExport_; }

private:
  bool missingExport_;
};

class ClientLibrarySync {
public:
  using SetCallback = int (*)(ISynchronizationCallback*);

  // Loads the library file; ClientLibraryError naming the file when it cannot be loaded or lacks the export.
  explicit ClientLibrarySync(const std::string& libraryPath);
  // Unregisters, deletes the object, then unloads the library.
  ~ClientLibrarySync();
  ClientLibrarySync(const ClientLibrarySync&) = delete;
  ClientLibrarySync& operator=(const ClientLibrarySync&) = delete;

  // Takes the object and registers it, replacing (unregistering and deleting) one registered before.
  void registerCallback(std::unique_ptr<ISynchronizationCallback> callback);
  // Registers null and deletes the object; nothing when none is registered.
  void unregisterCallback();
  // Registers null and keeps the object, for callers of the object other than the library that may still
  // hold it until they stop; it is deleted with this holder.
  void silenceCallback();
  ISynchronizationCallback* callback() const { return callback_.get(); }
  const Common::DynamicLib& library() const { return library_; }

private:
  Common::DynamicLib library_;
  SetCallback set_ = nullptr;
  std::unique_ptr<ISynchronizationCallback> callback_;
};
