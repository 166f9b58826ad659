/*
 * Keeps the directories of a portable file: a storage's content is an array of 40-byte entries,
 * mirrored in memory beside a map from folded name to index. The root object opens the database,
 * reads the root record and loads the top storage; each further storage is loaded through its
 * parent, which passes down the chain of ancestors that limits depth and stops cycles. The handles
 * share one file state with the database, the chunk hint, the identifier counter and the open
 * flag. Entries refer to elements by identifier, so renames and moves leave records alone.
 * Removing an entry can move another, so an index does not outlive a removal.
 */
#include "DirectoryStream.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "PortableNames.h"

namespace Storage {

using namespace portable;

template <class T>
uint32_t PortableFile<T>::NextElementId() {
  // The last identifier handed out is 0xFFFFFFFE. Stopping there keeps the counter from wrapping
  // to 0, which callers read as failure.
  if (!open || lastId == 0xFFFFFFFEu) return 0;
  ++lastId;
  uint8_t value[8];
  Put32(value, hint);
  Put32(value + 4, lastId);
  KeyData<T> record(16, kRootKey, 8, value);
  return db->Store(record, true) ? lastId : 0;
}

template <class T>
DirectoryStream<T>::DirectoryStream(std::shared_ptr<PortableFile<T>> file, AccessMode mode)
    : file_(std::move(file)), mode_(mode) {}

template <class T>
bool DirectoryStream<T>::Load(uint32_t identifier) {
  // A directory object is loaded once; one whose content is already open is refused rather than
  // reloaded.
  if (content_.IsOpen() || !file_->open) return false;
  content_.Attach(file_->db);
  if (!content_.Open(identifier, KindStorage, mode_, file_->hint)) return false;
  entries_.clear();
  names_.clear();
  if (mode_ == AccessWrite) return true;
  // A remainder too short for an entry is ignored: 100 bytes hold 2 entries and 20 bytes that are
  // not read.
  const uint64_t count = content_.Length() / kDirectoryEntrySize;
  // Entries live in memory: a damaged length must neither pass the bound nor make us allocate more than the
  // records actually hold, so the table grows as entries are read.
  if (count > kMaxPortableEntries) return false;
  entries_.reserve(static_cast<size_t>(std::min<uint64_t>(count, 1024)));
  // No seek is needed: the content has just been opened, and each read carries on where the
  // previous one ended.
  for (uint32_t i = 0; i < count; ++i) {
    Entry entry;
    if (content_.Read(entry.bytes, kDirectoryEntrySize) != kDirectoryEntrySize) {
      entries_.clear();
      names_.clear();
      return false;
    }
    entries_.push_back(entry);
    mapEntry(i);
  }
  return true;
}

template <class T>
void DirectoryStream<T>::mapEntry(uint32_t index) {
  // If two entries fold to the same name, the later one takes the map slot and the earlier can be
  // reached only by index.
  names_[FoldPortableName(DecodePortableName(entries_[index].bytes + 8))] = index;
}

template <class T>
int DirectoryStream<T>::Find(const std::wstring& name) const {
  if (name.size() > kPortableMaxName) return -1;
  const auto it = names_.find(FoldPortableName(name));
  return it == names_.end() ? -1 : static_cast<int>(it->second);
}

template <class T>
bool DirectoryStream<T>::GetEntry(uint32_t index, uint32_t& identifier, uint32_t& kind, std::wstring& name) const {
  if (index >= entries_.size()) return false;
  identifier = Get32(entries_[index].bytes);
  kind = Get32(entries_[index].bytes + 4);
  name = DecodePortableName(entries_[index].bytes + 8);
  return true;
}

template <class T>
bool DirectoryStream<T>::writeEntry(uint32_t index) {
  // Entry 3 lies at bytes 120 to 159. The product stays within 32 bits because an index is below
  // 2^24, which keeps it under 671,088,640.
  return content_.Seek(static_cast<T>(index * kDirectoryEntrySize), true) &&
         content_.Write(entries_[index].bytes, kDirectoryEntrySize) == kDirectoryEntrySize;
}

template <class T>
bool DirectoryStream<T>::addEntry(uint32_t identifier, uint32_t kind, const std::wstring& name,
                                  const std::string& stored) {
  // Zeroed first, so the part of the name field behind a short name holds no stray bytes. `stored`
  // must come from EncodePortableName, as its size is not checked against the field here.
  Entry entry = {};
  Put32(entry.bytes, identifier);
  Put32(entry.bytes + 4, kind);
  std::memcpy(entry.bytes + 8, stored.data(), stored.size());
  const uint32_t index = EntryCount();
  if (index >= kMaxPortableEntries) return false;
  // Appended before the write because writeEntry takes its bytes from entries_. The map is touched
  // only after success, so a failure has just the vector and the content to undo.
  entries_.push_back(entry);
  if (!writeEntry(index)) {
    entries_.pop_back();
    // A failed write may have lengthened the content already; this cuts it back to the entries
    // that were there before.
    content_.SetSize(static_cast<T>(index * kDirectoryEntrySize));
    return false;
  }
  names_[FoldPortableName(name)] = index;
  return true;
}

template <class T>
bool DirectoryStream<T>::RemoveEntry(uint32_t index) {
  if (index >= entries_.size()) return false;
  const uint32_t last = EntryCount() - 1;
  names_.erase(FoldPortableName(DecodePortableName(entries_[index].bytes + 8)));
  // With A, B, C, D, removing index 1 copies D into slot 1, points its name there and cuts the
  // content to 3 * 40 = 120 bytes. The slot is written before the cut, since cutting first would
  // leave D out of the file for a while.
  if (index != last) {
    entries_[index] = entries_[last];
    mapEntry(index);
    if (!writeEntry(index)) return false;
  }
  entries_.pop_back();
  return content_.SetSize(static_cast<T>(last * kDirectoryEntrySize));
}

template <class T>
bool DirectoryStream<T>::isWithin(uint32_t identifier) const {
  if (Identifier() == identifier) return true;
  for (uint32_t above : ancestors_) {
    if (above == identifier) return true;
  }
  return false;
}

template <class T>
bool DirectoryStream<T>::childOpen(uint32_t identifier, AccessMode mode, DirectoryStream& child) {
  // The child must be an unused object on the same file state; its content cannot be switched to
  // another element.
  if (child.file_ != file_ || child.content_.IsOpen()) return false;
  // The top storage has no ancestors. A directory with 254 may still open a child, which then has
  // 255 and can open none: 256 levels, the top included. An identifier already on the path to here
  // would close a cycle and is refused as well.
  if (ancestors_.size() + 1 >= kMaxPortableDepth || isWithin(identifier)) return false;
  child.mode_ = mode == AccessWrite ? AccessReadWrite : mode;
  child.ancestors_ = ancestors_;
  child.ancestors_.push_back(Identifier());
  return child.Load(identifier);
}

template <class T>
bool DirectoryStream<T>::CreateStorage(const std::wstring& name, AccessMode mode, DirectoryStream& child) {
  std::string stored;
  if (mode_ == AccessRead || mode == AccessRead || !EncodePortableName(name, stored) || Contains(name)) return false;
  const uint32_t identifier = file_->NextElementId();
  // Opening an unused identifier for read-write is what makes the element's records; Load then
  // finds a length of 0 and no entries. AccessRead was turned away above because it creates
  // nothing.
  if (identifier == 0 || !childOpen(identifier, mode, child)) return false;
  if (!addEntry(identifier, KindStorage, name, stored)) {
    child.content_.DestroyRecords();
    return false;
  }
  return true;
}

template <class T>
bool DirectoryStream<T>::OpenStorage(const std::wstring& name, AccessMode mode, DirectoryStream& child) {
  const int index = Find(name);
  if (index < 0) return false;
  // The kind in the entry is not looked at. Load opens the element as a storage, so the name of a
  // stream fails there.
  return childOpen(Get32(entries_[static_cast<size_t>(index)].bytes), mode, child);
}

template <class T>
std::unique_ptr<ChunkedStream<T>> DirectoryStream<T>::OpenStream(const std::wstring& name, AccessMode mode) {
  const int index = Find(name);
  // The entries stay in memory after the file is closed, so finding the name does not mean that
  // the element can still be opened.
  if (index < 0 || !file_->open) return nullptr;
  auto stream = std::make_unique<ChunkedStream<T>>(file_->db);
  if (!stream->Open(Get32(entries_[static_cast<size_t>(index)].bytes), KindStream, mode, file_->hint)) return nullptr;
  return stream;
}

template <class T>
std::unique_ptr<ChunkedStream<T>> DirectoryStream<T>::CreateStream(const std::wstring& name, AccessMode mode) {
  std::string stored;
  if (!EncodePortableName(name, stored) || mode == AccessRead) return nullptr;
  // Emptying an existing stream changes no entry, so this directory's own mode is tested only
  // further down, where a new entry is needed. A storage of this name makes OpenStream return
  // null, and so the call fails.
  if (Contains(name)) {
    auto stream = OpenStream(name, mode);
    if (stream && !stream->SetSize(0)) return nullptr;
    return stream;
  }
  if (mode_ == AccessRead || !file_->open) return nullptr;
  const uint32_t identifier = file_->NextElementId();
  if (identifier == 0) return nullptr;
  auto stream = std::make_unique<ChunkedStream<T>>(file_->db);
  if (!stream->Open(identifier, KindStream, mode, file_->hint)) return nullptr;
  if (!addEntry(identifier, KindStream, name, stored)) {
    stream->DestroyRecords();
    return nullptr;
  }
  return stream;
}

template <class T>
bool DirectoryStream<T>::RenameEntry(const std::wstring& oldName, const std::wstring& newName) {
  std::string stored;
  const int found = Find(oldName);
  if (found < 0 || mode_ == AccessRead || !EncodePortableName(newName, stored)) return false;
  const uint32_t index = static_cast<uint32_t>(found);
  const Entry before = entries_[index];
  // The whole field is cleared first, or a shorter new name would keep the tail of the old one
  // behind it.
  std::memset(entries_[index].bytes + 8, 0, kPortableNameField);
  std::memcpy(entries_[index].bytes + 8, stored.data(), stored.size());
  if (!writeEntry(index)) {
    entries_[index] = before;
    return false;
  }
  // Erase comes before insert: when both names fold to the same key, the other order would delete
  // the entry just mapped.
  names_.erase(FoldPortableName(DecodePortableName(before.bytes + 8)));
  names_[FoldPortableName(newName)] = index;
  return true;
}

template <class T>
std::vector<std::wstring> DirectoryStream<T>::NamesStartingWith(const std::wstring& prefix) const {
  std::vector<std::wstring> names;
  // The map is sorted by folded name, so the matches stand next to each other and the first
  // mismatch ends the walk. An empty prefix matches every name.
  for (auto it = names_.lower_bound(prefix); it != names_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
       ++it) {
    names.push_back(DecodePortableName(entries_[it->second].bytes + 8));
  }
  return names;
}

template <class T>
bool DirectoryStream<T>::ReplaceStream(const std::wstring& from, const std::wstring& to) {
  const int source = Find(from);
  if (source < 0 || mode_ == AccessRead || Get32(entries_[static_cast<uint32_t>(source)].bytes + 4) == KindStorage) {
    return false;
  }
  const int existing = Find(to);
  if (existing < 0) return RenameEntry(from, to);
  const uint32_t oldIdentifier = Get32(entries_[static_cast<uint32_t>(existing)].bytes);
  const uint32_t oldKind = Get32(entries_[static_cast<uint32_t>(existing)].bytes + 4);
  if (oldKind == KindStorage) return false;
  const Entry moving = entries_[static_cast<uint32_t>(source)];
  // Without a transaction, entries are written in place at once while records reach the file with the next
  // flush: the new stream's records go in first, then its own entry goes out; only then may `to` name it.
  FileDB<T>& db = *file_->db;
  const bool direct = !db.HasLog();
  // For entries A, from, B, to, the removal puts `to` into slot 1, so the index 3 found above no
  // longer holds and `to` is looked up again afterwards.
  if ((direct && !db.Flush(false)) || !RemoveEntry(static_cast<uint32_t>(source)) || (direct && !db.Flush(false))) {
    return false;
  }
  // The removal may have moved the last entry, `to` among them, into the freed slot. Identifier and kind are
  // 8 bytes at a multiple of 8, which chunks of a multiple of 8 bytes (all this library makes) never split: one
  // write puts the new stream in place.
  const uint32_t index = static_cast<uint32_t>(Find(to));
  const Entry before = entries_[index];
  // Only identifier and kind are taken over. The name field stays as it was, so `to` keeps its
  // spelling and its place in the map.
  std::memcpy(entries_[index].bytes, moving.bytes, 8);
  if (!content_.Seek(static_cast<T>(index * kDirectoryEntrySize), true) || content_.Write(moving.bytes, 8) != 8) {
    entries_[index] = before;
    return false;
  }
  // The old records are only space to give back now.
  ChunkedStream<T> records(file_->db);
  // A read-only open cannot create the element if it is missing. The result does not depend on
  // this cleanup, because the entry already names the new records.
  if (records.Open(oldIdentifier, oldKind, AccessRead, 0)) records.DestroyRecords();
  return true;
}

template <class T>
bool DirectoryStream<T>::DestroyElement(const std::wstring& name) {
  const int found = Find(name);
  if (found < 0 || mode_ == AccessRead) return false;
  const uint32_t index = static_cast<uint32_t>(found);
  const uint32_t identifier = Get32(entries_[index].bytes);
  const uint32_t kind = Get32(entries_[index].bytes + 4);
  if (kind == KindStorage) {
    DirectoryStream child(file_, AccessReadWrite);
    if (childOpen(identifier, AccessReadWrite, child)) {
      // Walking from the end keeps the remaining indices valid: a removal disturbs only its own
      // slot and those after it, even when an earlier failure left an entry there.
      for (uint32_t i = child.EntryCount(); i-- > 0;) {
        uint32_t childId, childKind;
        std::wstring childName;
        child.GetEntry(i, childId, childKind, childName);
        child.DestroyElement(childName);
      }
    }
  }
  ChunkedStream<T> records(file_->db);
  // If the records cannot be deleted, the entry stays and the element can still be found by name.
  // `index` still holds, since the loop above removed entries from the child only.
  if (!records.Open(identifier, kind, AccessRead, 0) || !records.DestroyRecords()) return false;
  return RemoveEntry(index);
}

template <class T>
template <class U>
bool DirectoryStream<T>::MoveCopy(const std::wstring& name, DirectoryStream<U>& destination,
                                  const std::wstring& newName, bool copy) {
  std::string stored;
  const int found = Find(name);
  if (found < 0 || !EncodePortableName(newName, stored)) return false;
  const uint32_t index = static_cast<uint32_t>(found);
  const uint32_t identifier = Get32(entries_[index].bytes);
  const uint32_t kind = Get32(entries_[index].bytes + 4);
  bool sameFile = false;
  // The file pointers have the same type only when both variants match; between different variants
  // the files can never be the same one.
  if constexpr (std::is_same<T, U>::value) sameFile = destination.File() == file_;
  // Within one file a storage must not land in itself or below itself: a move would cut the subtree off, a
  // copy would copy its own copy without end.
  if (sameFile && kind == KindStorage && destination.isWithin(identifier)) return false;
  // Nor may an element be copied over itself: the target's restart would drop the source's bytes.
  const int there = destination.Find(newName);
  // Compared by identifier, so the same element is recognised even when the destination is another
  // object on this directory. A move onto its own name is refused further down, where the new name
  // must be free.
  if (sameFile && there >= 0 && Get32(destination.entries_[static_cast<size_t>(there)].bytes) == identifier &&
      copy) {
    return false;
  }
  if (copy) {
    if (kind == KindStorage) {
      DirectoryStream source(file_, AccessRead);
      if (!OpenStorage(name, AccessRead, source)) return false;
      DirectoryStream<U> target(destination.File(), AccessReadWrite);
      // An existing storage is merged into: its other entries stay, and streams of equal name are
      // overwritten. If the name belongs to a stream, OpenStorage fails and so does the copy.
      const bool made = destination.Contains(newName) ? destination.OpenStorage(newName, AccessReadWrite, target)
                                                      : destination.CreateStorage(newName, AccessReadWrite, target);
      if (!made) return false;
      for (uint32_t i = 0; i < source.EntryCount(); ++i) {
        uint32_t childId, childKind;
        std::wstring childName;
        source.GetEntry(i, childId, childKind, childName);
        if (!source.MoveCopy(childName, target, childName, true)) return false;
      }
      return true;
    }
    auto from = OpenStream(name, AccessRead);
    if (!from) return false;
    auto to = destination.CreateStream(newName, AccessWrite);
    if (!to) return false;
    uint8_t buffer[4096];
    uint64_t total = 0;
    for (;;) {
      const uint32_t n = from->Read(buffer, sizeof(buffer));
      // Read returns 0 at the end but also on failure, so the total is compared with the length
      // afterwards. A stream of 10,000 bytes arrives as 4096, 4096 and 1808.
      if (n == 0) break;
      if (to->Write(buffer, n) != n) return false;
      total += n;
    }
    return total == from->Length();
  }
  if constexpr (!std::is_same<T, U>::value) {
    return false;
  } else {
    if (!sameFile || destination.Contains(newName) || mode_ == AccessRead || destination.mode_ == AccessRead) {
      return false;
    }
    // Within one directory a rename keeps the entry in its slot, with nothing appended or removed.
    if (destination.Identifier() == Identifier()) return RenameEntry(name, newName);
    // The new entry is written before the old one goes, so the element is named somewhere at every
    // step. If the removal fails, the entry just appended is still the last and can be taken off
    // without moving another.
    if (!destination.addEntry(identifier, kind, newName, stored)) return false;
    if (!RemoveEntry(index)) {
      destination.RemoveEntry(destination.EntryCount() - 1);
      return false;
    }
    return true;
  }
}

template <class T>
RootDirectoryStream<T>::RootDirectoryStream(uint32_t blockSize)
    : DirectoryStream<T>(std::make_shared<PortableFile<T>>(), AccessReadWrite), blockSize_(blockSize) {}

template <class T>
RootDirectoryStream<T>::~RootDirectoryStream() {
  Close();
}

template <class T>
void RootDirectoryStream<T>::Close() {
  PortableFile<T>& file = *this->file_;
  // Cleared before the database closes; the handles on this file share the flag. The database
  // pointer is kept, so this object cannot be used to open a second file.
  file.open = false;
  if (file.db && file.db->IsOpen()) file.db->Close(false);
}

template <class T>
bool RootDirectoryStream<T>::Create(const std::wstring& path, uint32_t hint, bool transacted) {
  PortableFile<T>& file = *this->file_;
  if (file.open || file.db) return false;
  file.db = std::make_shared<FileDB<T>>(blockSize_);
  // The hint is capped at the block size: 16384 with blocks of 4096 becomes 4096, which makes
  // chunks of 4080 bytes.
  file.hint = std::min(blockSize_, hint);
  file.lastId = 0;
  if (!file.db->Open(path, 1, transacted)) return false;
  uint8_t value[8];
  Put32(value, file.hint);
  Put32(value + 4, 0);
  KeyData<T> record(16, kRootKey, 8, value);
  if (!file.db->Store(record, true)) return false;
  ChunkedStream<T> top(file.db);
  if (!top.Open(kTopElement, KindStorage, AccessReadWrite, file.hint)) return false;
  this->mode_ = AccessReadWrite;
  // Set before the next step because Load and NextElementId both refuse a closed file.
  file.open = true;
  // With the counter at 0, this call must return the top storage's number. It also rewrites the
  // root record, so the first child gets 2 and not the top's identifier.
  if (!this->Load(kTopElement) || file.NextElementId() != kTopElement) {
    file.open = false;
    return false;
  }
  return true;
}

template <class T>
bool RootDirectoryStream<T>::loadRoot() {
  PortableFile<T>& file = *this->file_;
  KeyData<T> record(16, kRootKey, 0, nullptr);
  // The hint and the last identifier take 8 bytes; a shorter record is refused before either is
  // read.
  if (!file.db->Fetch(record) || record.ValueLength() < 8) {
    file.db->Close(false);
    return false;
  }
  // Read ahead of Load, which passes the hint on when it opens the top storage.
  file.hint = Get32(record.Value());
  file.lastId = Get32(record.Value() + 4);
  file.open = true;
  if (!this->Load(kTopElement)) {
    file.open = false;
    file.db->Close(false);
    return false;
  }
  return true;
}

template <class T>
bool RootDirectoryStream<T>::Open(const std::wstring& path, AccessMode mode, bool transacted) {
  PortableFile<T>& file = *this->file_;
  if (file.open || file.db) return false;
  this->mode_ = mode == AccessWrite ? AccessReadWrite : mode;
  if (this->mode_ != AccessRead) {
    // Looked at read-only first: a writable open of a file that is not a portable file must leave it as it was.
    FileDB<T> probe(4096);
    if (!probe.Open(path, 2, false)) return false;
    KeyData<T> record(16, kRootKey, 0, nullptr);
    const bool portable = probe.Fetch(record);
    // Closed before the real open, so the two databases do not hold the file at the same time.
    // file.db is still unset here, so after a refusal this object can try another file.
    probe.Close(false);
    if (!portable) return false;
  }
  file.db = std::make_shared<FileDB<T>>(4096);
  if (!file.db->Open(path, this->mode_ == AccessRead ? 2 : 3, transacted)) return false;
  return loadRoot();
}

template <class T>
bool RootDirectoryStream<T>::OpenFromStream(std::istream& input) {
  PortableFile<T>& file = *this->file_;
  if (file.open || file.db) return false;
  this->mode_ = AccessRead;
  file.db = std::make_shared<FileDB<T>>(4096);
  if (!file.db->OpenStream(input)) return false;
  return loadRoot();
}

template <class T>
bool RootDirectoryStream<T>::Commit() {
  return this->file_->open && this->file_->db->Commit();
}

template <class T>
bool RootDirectoryStream<T>::Revert() {
  // The open flag is tested first, as the database pointer is null until a file has been opened or
  // created.
  return this->file_->open && this->file_->db->HasLog() && this->file_->db->Rollback();
}

template struct PortableFile<uint32_t>;
template struct PortableFile<uint64_t>;
template class DirectoryStream<uint32_t>;
template class DirectoryStream<uint64_t>;
template class RootDirectoryStream<uint32_t>;
// Instantiating the class does not instantiate its member templates. The body of MoveCopy is only
// in this source file, so each pairing of variants has to be listed for other sources to link.
template bool DirectoryStream<uint32_t>::MoveCopy(const std::wstring&, DirectoryStream<uint32_t>&,
                                                  const std::wstring&, bool);
template bool DirectoryStream<uint32_t>::MoveCopy(const std::wstring&, DirectoryStream<uint64_t>&,
                                                  const std::wstring&, bool);
template bool DirectoryStream<uint64_t>::MoveCopy(const std::wstring&, DirectoryStream<uint32_t>&,
                                                  const std::wstring&, bool);
template bool DirectoryStream<uint64_t>::MoveCopy(const std::wstring&, DirectoryStream<uint64_t>&,
                                                  const std::wstring&, bool);
template class RootDirectoryStream<uint64_t>;

}  // namespace Storage
