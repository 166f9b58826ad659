#pragma once

// Shared by the translation units of FileDB: every public operation turns an exception into error 1024.

#include <exception>

#include "storage/filedb/FileDB.h"

namespace Storage {

template <class T>
template <class F>
bool FileDB<T>::guard(const char* unknownText, F&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    setException(e.what());
  } catch (...) {
    setException(unknownText);
  }
  return false;
}

}  // namespace Storage
