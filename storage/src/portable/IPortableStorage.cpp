/*
 * Puts the generic storage, stream and enumerator interfaces over the directories and chunked
 * streams of a portable file, for 32-bit and 64-bit variants of the format. The functions at the
 * end create or open a root directory and wrap it as the top storage. Calls on that storage go to
 * its directory, and the child directories and chunked streams that come back are wrapped in turn.
 * Child directories share their parent's file, but a commit or revert works only through the
 * storage that holds the root.
 */
#include "IPortableStorage.h"

#include <istream>

#include "ScratchElements.h"
#include "storage/PortableStorage.h"

namespace Storage {

namespace {

// Scratch streams that a crashed import left in a storage go when the storage is next opened for writing.
template <class T>
void RemoveAbandonedScratch(DirectoryStream<T>& directory) {
  // Destroying an element changes the directory, so a read-only open leaves the scratch streams
  // where they are.
  if (directory.Mode() == AccessRead) return;
  // The prefix only preselects; IsAbandonedScratchElement has the last word. Elements are
  // destroyed by name, since each removal moves the last entry into the gap and would upset a walk
  // by index.
  for (const std::wstring& name : directory.NamesStartingWith(L"~kyr")) {
    if (IsAbandonedScratchElement(name)) directory.DestroyElement(name);
  }
}

// Tests the flags from widest to narrowest and falls back to reading, so a mode with neither write
// flag opens read-only. STGM_TRANSACTED has no effect here; the callers that need it test it
// themselves.
AccessMode AccessFrom(StorageMode mode) {
  if (mode & STGM_READWRITE) return AccessReadWrite;
  if (mode & STGM_WRITE) return AccessWrite;
  return AccessRead;
}

template <class T>
std::unique_ptr<IBaseStorage> TopStorage(std::shared_ptr<RootDirectoryStream<T>> root) {
  return std::make_unique<IPortableStorage<T>>(std::move(root));
}

// Returns null when the file does not open as variant T, which lets the caller try the other one.
template <class T>
std::unique_ptr<IBaseStorage> OpenTop(const std::wstring& path, AccessMode access, bool transacted) {
  auto root = std::make_shared<RootDirectoryStream<T>>(4096);
  if (!root->Open(path, access, transacted)) return nullptr;
  RemoveAbandonedScratch<T>(*root);
  return TopStorage<T>(std::move(root));
}

template <class T>
std::unique_ptr<IBaseStorage> OpenTopOnStream(std::istream& input) {
  // A failed attempt with the other variant can leave end-of-file or failure bits set, and reads
  // would then fail at once.
  input.clear();
  auto root = std::make_shared<RootDirectoryStream<T>>(4096);
  if (!root->OpenFromStream(input)) return nullptr;
  return TopStorage<T>(std::move(root));
}

}  // namespace

template <class T>
StorageResult IPortableStorage<T>::OpenStream(const std::wstring& name, StorageMode mode,
                                              std::unique_ptr<IBaseStream>& stream) {
  stream.reset();
  const AccessMode access = AccessFrom(mode);
  auto chunked = directory_->OpenStream(name, access);
  // Only a read-only open of an absent name counts as "not found". The same name opened for
  // writing, or one that belongs to a storage, gives E_FAIL.
  if (!chunked) return access == AccessRead && !directory_->Contains(name) ? STG_E_FILENOTFOUND : E_FAIL;
  stream = std::make_unique<IPortableStream<T>>(std::move(chunked));
  return S_OK;
}

template <class T>
StorageResult IPortableStorage<T>::CreateStream(const std::wstring& name, StorageMode mode,
                                                std::unique_ptr<IBaseStream>& stream) {
  stream.reset();
  // This is the access the directory was opened with; `mode` only describes the new stream.
  if (directory_->Mode() == AccessRead) return STG_E_ACCESSDENIED;
  auto chunked = directory_->CreateStream(name, AccessFrom(mode));
  if (!chunked) return E_FAIL;
  stream = std::make_unique<IPortableStream<T>>(std::move(chunked));
  return S_OK;
}

template <class T>
StorageResult IPortableStorage<T>::OpenStorage(const std::wstring& name, StorageMode mode,
                                               std::unique_ptr<IBaseStorage>& storage) {
  storage.reset();
  // The child starts as an empty shell on the parent's file, and the parent directory fills it in
  // once it finds the entry.
  auto child = std::make_shared<DirectoryStream<T>>(directory_->File(), AccessFrom(mode));
  if (!directory_->OpenStorage(name, AccessFrom(mode), *child)) return E_FAIL;
  RemoveAbandonedScratch(*child);
  storage = std::make_unique<IPortableStorage<T>>(std::move(child));
  return S_OK;
}

template <class T>
StorageResult IPortableStorage<T>::CreateStorage(const std::wstring& name, StorageMode mode,
                                                 std::unique_ptr<IBaseStorage>& storage) {
  storage.reset();
  if (directory_->Mode() == AccessRead) return STG_E_ACCESSDENIED;
  auto child = std::make_shared<DirectoryStream<T>>(directory_->File(), AccessFrom(mode));
  if (!directory_->CreateStorage(name, AccessFrom(mode), *child)) return E_FAIL;
  // No scratch removal is needed: creation fails on a name already taken, so the child is new and
  // empty.
  storage = std::make_unique<IPortableStorage<T>>(std::move(child));
  return S_OK;
}

template <class T>
StorageResult IPortableStorage<T>::Commit() {
  // For a sub-storage root() is null and the result is E_FAIL; Revert works the same way.
  RootDirectoryStream<T>* top = root();
  return top != nullptr && top->Commit() ? S_OK : E_FAIL;
}

template <class T>
StorageResult IPortableStorage<T>::Revert() {
  RootDirectoryStream<T>* top = root();
  return top != nullptr && top->Revert() ? S_OK : E_FAIL;
}

template <class T>
StorageResult IPortableStorage<T>::MoveElementTo(const std::wstring& name, IBaseStorage* destination,
                                                 const std::wstring& newName, bool copy) {
  if (!directory_->Contains(name)) return STG_E_FILENOTFOUND;
  // Copying leaves the source as it is, so a read-only storage may be copied from but not moved
  // from.
  if (!copy && directory_->Mode() == AccessRead) return STG_E_ACCESSDENIED;
  // The destination's variant is independent of T, so both are tried. A 32-bit source can
  // therefore copy straight into a 64-bit file.
  if (auto* narrow = dynamic_cast<IPortableStorage<uint32_t>*>(destination)) {
    return directory_->MoveCopy(name, narrow->Directory(), newName, copy) ? S_OK : E_FAIL;
  }
  if (auto* wide = dynamic_cast<IPortableStorage<uint64_t>*>(destination)) {
    return directory_->MoveCopy(name, wide->Directory(), newName, copy) ? S_OK : E_FAIL;
  }
  // Any other kind of destination is handled through the general interface.
  return IBaseStorage::MoveElementTo(name, destination, newName, copy);
}

template <class T>
StorageResult IPortableStorage<T>::DestroyElement(const std::wstring& name) {
  if (!directory_->Contains(name)) return STG_E_FILENOTFOUND;
  if (directory_->Mode() == AccessRead) return STG_E_ACCESSDENIED;
  return directory_->DestroyElement(name) ? S_OK : E_FAIL;
}

template <class T>
StorageResult IPortableStorage<T>::ReplaceStream(const std::wstring& from, const std::wstring& to) {
  if (!directory_->Contains(from)) return STG_E_FILENOTFOUND;
  if (directory_->Mode() == AccessRead) return STG_E_ACCESSDENIED;
  const int existing = directory_->Find(to);
  if (existing >= 0) {
    uint32_t identifier = 0, kind = 0;
    std::wstring name;
    // A stream at `to` is left alone here, because the directory's ReplaceStream takes over its
    // entry. If a storage there cannot be destroyed, `from` keeps its name and content.
    if (directory_->GetEntry(static_cast<uint32_t>(existing), identifier, kind, name) && kind == KindStorage &&
        !directory_->DestroyElement(to)) {
      return E_FAIL;
    }
  }
  return directory_->ReplaceStream(from, to) ? S_OK : E_FAIL;
}

template <class T>
StorageResult IPortableStorage<T>::EnumElements(std::unique_ptr<IBaseEnumStorages>& enumerator) {
  enumerator = std::make_unique<IPortableEnumStorage<T>>(directory_);
  return S_OK;
}

template <class T>
StorageResult IPortableStream<T>::Read(void* buffer, uint32_t count, uint64_t& read) {
  read = stream_->Read(buffer, count);
  return S_OK;
}

template <class T>
StorageResult IPortableStream<T>::Write(const void* buffer, uint32_t count, uint64_t& written) {
  // The result is S_OK even for a short write, so callers must compare `written` with `count`.
  // Read reports its count the same way.
  written = stream_->Write(buffer, count);
  return S_OK;
}

template <class T>
StorageResult IPortableStream<T>::Seek(int64_t offset, int origin) {
  if (origin == 2) return E_FAIL;
  // Origin 0 counts from the start, and any other value that gets here from the current position.
  return stream_->Seek(static_cast<T>(offset), origin == 0) ? S_OK : E_FAIL;
}

template <class T>
StorageResult IPortableStream<T>::Tell(uint64_t& position) {
  position = stream_->Position();
  return S_OK;
}

template <class T>
StorageResult IPortableStream<T>::GetSize(uint64_t& size) {
  size = stream_->Length();
  return S_OK;
}

template <class T>
StorageResult IPortableStream<T>::GetModificationTime(int64_t& seconds) {
  seconds = static_cast<int64_t>(stream_->ModificationTime());
  return S_OK;
}

template <class T>
StorageResult IPortableEnumStorage<T>::Next(std::wstring& name, bool& isStream, uint64_t& size) {
  if (cursor_ >= count_) return S_FALSE;
  uint32_t identifier = 0, kind = 0;
  // If entries were removed since the count was taken, this fails before the end is reached. The
  // cursor stays put, so the next call tries the same index again.
  if (!directory_->GetEntry(cursor_, identifier, kind, name)) return E_FAIL;
  isStream = kind != KindStorage;
  size = 0;
  ++cursor_;
  return S_OK;
}

// The member definitions are visible only in this source file, so other files can link only
// against the types instantiated here.
template class IPortableStorage<uint32_t>;
template class IPortableStorage<uint64_t>;
template class IPortableStream<uint32_t>;
template class IPortableStream<uint64_t>;
template class IPortableEnumStorage<uint32_t>;
template class IPortableEnumStorage<uint64_t>;

StorageResult CreatePortableStorage(const std::wstring& path, StorageMode mode, bool large,
                                    std::unique_ptr<IBaseStorage>& storage) {
  storage.reset();
  // Creation takes nothing but the transaction flag from `mode`; the access bits are not used.
  const bool transacted = (mode & STGM_TRANSACTED) != 0;
  if (large) {
    auto root = std::make_shared<RootDirectoryStream<uint64_t>>(16384);
    if (!root->Create(path, 16384, transacted)) return E_FAIL;
    storage = TopStorage<uint64_t>(std::move(root));
  } else {
    auto root = std::make_shared<RootDirectoryStream<uint32_t>>(4096);
    if (!root->Create(path, 2048, transacted)) return E_FAIL;
    storage = TopStorage<uint32_t>(std::move(root));
  }
  return S_OK;
}

StorageResult OpenPortableStorage(const std::wstring& path, StorageMode mode, std::unique_ptr<IBaseStorage>& storage) {
  const AccessMode access = AccessFrom(mode);
  const bool transacted = (mode & STGM_TRANSACTED) != 0;
  // The caller need not know the variant: the 32-bit form is tried first, then the 64-bit one. If
  // both fail, `storage` ends up null.
  storage = OpenTop<uint32_t>(path, access, transacted);
  if (!storage) storage = OpenTop<uint64_t>(path, access, transacted);
  return storage ? S_OK : E_FAIL;
}

bool IsPortableStorageFile(const std::wstring& path) {
  // Each probe opens read-only, so it removes no scratch streams, and its temporary storage closes
  // the file again at the end of the expression.
  return OpenTop<uint32_t>(path, AccessRead, false) != nullptr || OpenTop<uint64_t>(path, AccessRead, false) != nullptr;
}

StorageResult OpenPortableStorageOnStream(std::istream& input, std::unique_ptr<IBaseStorage>& storage) {
  storage = OpenTopOnStream<uint32_t>(input);
  if (!storage) storage = OpenTopOnStream<uint64_t>(input);
  return storage ? S_OK : E_FAIL;
}

}  // namespace Storage
