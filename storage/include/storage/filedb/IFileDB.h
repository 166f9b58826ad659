#pragma once

#include <string>

#include "storage/filedb/BasicKey.h"

namespace Storage {

// A single-file hashed key/value database. Every operation returns false on failure and keeps an error code
// (1001 to 1024) with its text for ErrorText/ErrorCode; no exception leaves an operation. One thread at a time.
template <class T>
class IFileDB {
public:
  virtual ~IFileDB() = default;
  // Modes: 0 create (must not exist), 1 create or truncate, 2 read only, 3 read-write, 4 read-write and create
  // when missing. A transacted database keeps every change in a log until Commit.
  virtual bool Open(const std::wstring& path, int mode, bool transacted) = 0;
  virtual bool Close(bool commit) = 0;
  virtual bool Commit() = 0;
  virtual bool Rollback() = 0;
  virtual bool Reorganize() = 0;
  // Option 0 flush after every change, 1 reorganisation factor (at least 2), 2 trace.
  virtual bool SetOption(int option, int value) = 0;
  virtual bool Fetch(BasicKey<T>& key) = 0;
  virtual bool Store(BasicKey<T>& key, bool replace) = 0;
  virtual bool Delete(BasicKey<T>& key) = 0;
  virtual bool First(BasicKey<T>& key) = 0;
  virtual bool Next(BasicKey<T>& key) = 0;
  // The text of the current error code, in the "DB file" wording (fileWording false) or the "file" wording.
  virtual int ErrorText(std::wstring& text, bool fileWording) = 0;
  virtual int ErrorCode() = 0;
};

}  // namespace Storage
