#pragma once

// A walk over a storage tree for tests that compare what a storage holds with what they expect.

#include <cstdint>
#include <memory>
#include <string>

#include "storage/IBaseStorage.h"

namespace Storage {
namespace test {

// The modes the tests open a storage with: alone, to change it or only to read it.
constexpr StorageMode kRW = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr StorageMode kRead = STGM_READ | STGM_SHARE_EXCLUSIVE;

enum class TreeElement { kStream, kStorage, kUnreadableStream, kUnreadableStorage };

// Calls visit(path, kind, bytes) for every element below `storage` in enumeration order, a storage before what
// it holds. Paths are relative, joined with '/'; bytes are a stream's whole contents (empty otherwise).
template <class Visit>
void walkTree(IBaseStorage& storage, Visit&& visit, const std::wstring& prefix = std::wstring()) {
  std::unique_ptr<IBaseEnumStorages> e;
  if (storage.EnumElements(e) != S_OK) return;
  std::wstring name;
  bool isStream = false;
  uint64_t size = 0;
  while (e->Next(name, isStream, size) == S_OK) {
    const std::wstring path = prefix + name;
    if (isStream) {
      std::unique_ptr<IBaseStream> stream;
      if (storage.OpenStream(name, STGM_READ, stream) != S_OK) {
        visit(path, TreeElement::kUnreadableStream, std::string());
        continue;
      }
      uint64_t length = 0, read = 0;
      stream->GetSize(length);
      std::string bytes(length, '\0');
      if (length) stream->Read(&bytes[0], static_cast<uint32_t>(length), read);
      bytes.resize(read);
      visit(path, TreeElement::kStream, bytes);
    } else {
      std::unique_ptr<IBaseStorage> child;
      if (storage.OpenStorage(name, STGM_READ, child) != S_OK) {
        visit(path, TreeElement::kUnreadableStorage, std::string());
        continue;
      }
      visit(path, TreeElement::kStorage, std::string());
      walkTree(*child, visit, path + L"/");
    }
  }
}

}  // namespace test
}  // namespace Storage
