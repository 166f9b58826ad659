#pragma once

#include <cstddef>
#include <string>

namespace HBXThread {

// A named block of memory that processes of the same user share (POSIX shared memory, mapped read-write).
//
// Create makes a new block, owner-only (0600), and never takes over one that exists: a name that is
// already there fails, so that no other process can plant a block for this one to use. Open takes an
// existing block only when it belongs to this process's user and no one else may read or write it. A
// block's name stays until its creator unlinks it; the mapping stays until Close.
//
// Names are the block's own name without "/" (at most 200 bytes in UTF-8); operations report 0 or -1.
// One object is used by one thread at a time.
class SharedMemory {
public:
  SharedMemory() = default;
  virtual ~SharedMemory();
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  // -1 when this object is already open, the name is not valid, it exists, or the block cannot be made.
  int Create(const char* name, int size);
  int Create(const wchar_t* name, int size);
  // Maps the whole existing block; the size argument is not used. -1 when already open, missing, not
  // owner-only, owned by another user, or empty.
  int Open(const char* name, int size = 0);
  int Open(const wchar_t* name, int size = 0);
  // Unmaps and closes; the name stays. Always 0.
  int Close();
  // Removes the name of a block this object created (the mapping stays); 0, or -1 when there is none.
  int Unlink();

  void* GetAddress() const { return address_; }
  // The descriptor of the open block, -1 while closed.
  int GetHandle() const { return fd_; }
  size_t GetSize() const { return size_; }

private:
  int map(int fd, size_t size);

  void* address_ = nullptr;
  size_t size_ = 0;
  int fd_ = -1;
  std::string created_;  // the system name of a block this object made and has not unlinked
};

}  // namespace HBXThread
