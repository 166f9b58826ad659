#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ChunkedStream.h"

namespace Storage {

// The state of one open portable file that every handle on it shares: closing the file (releasing its top
// storage) leaves the other handles safe, their operations failing.
template <class T>
struct PortableFile {
  std::shared_ptr<FileDB<T>> db;
  uint32_t hint = 2048;
  uint32_t lastId = 0;
  bool open = false;
  // A fresh element identifier, the root record rewritten at once; 0 when closed or when that write fails
  // (the identifier is not handed out again either way).
  uint32_t NextElementId();
};

constexpr uint32_t kDirectoryEntrySize = 40;
// Entries of one storage: more make the storage fail to open (or refuse a new entry).
constexpr uint32_t kMaxPortableEntries = 1u << 24;

// The directory of one storage element: its entries (40 bytes each: child identifier, child kind, name field)
// read once when loaded, and a map from the folded name to the entry index. Changes are written at once.
//
// Ownership: shares the file state; a child directory made by CreateStorage or OpenStorage is independent of
// its parent object. Threads: one at a time for the whole file.
template <class T>
class DirectoryStream {
public:
  struct Entry {
    uint8_t bytes[kDirectoryEntrySize];
  };

  DirectoryStream(std::shared_ptr<PortableFile<T>> file, AccessMode mode);
  virtual ~DirectoryStream() = default;
  DirectoryStream(const DirectoryStream&) = delete;
  DirectoryStream& operator=(const DirectoryStream&) = delete;

  bool Load(uint32_t identifier);
  // The index of the entry named `name` (matched through the fold), or -1.
  int Find(const std::wstring& name) const;
  bool Contains(const std::wstring& name) const { return Find(name) >= 0; }
  uint32_t EntryCount() const { return static_cast<uint32_t>(entries_.size()); }
  bool GetEntry(uint32_t index, uint32_t& identifier, uint32_t& kind, std::wstring& name) const;
  // The names of the entries whose folded names begin with `prefix`, which must be folded already.
  std::vector<std::wstring> NamesStartingWith(const std::wstring& prefix) const;

  // Creation is refused in a directory loaded for reading, for a name that cannot be stored and for a name
  // already present. The element's records are made before its entry, and a failed entry write removes them
  // again, so no entry ever names an element without records.
  bool CreateStorage(const std::wstring& name, AccessMode mode, DirectoryStream& child);
  // A write-only open is taken as read-write: it would otherwise discard the directory.
  bool OpenStorage(const std::wstring& name, AccessMode mode, DirectoryStream& child);
  // An existing stream of that name is opened and emptied.
  std::unique_ptr<ChunkedStream<T>> CreateStream(const std::wstring& name, AccessMode mode);
  std::unique_ptr<ChunkedStream<T>> OpenStream(const std::wstring& name, AccessMode mode);
  // Removes entry `index`: the last entry takes its slot and the content shrinks by one entry.
  bool RemoveEntry(uint32_t index);
  // Renames in place; the element's records are untouched. The caller checks that `newName` is free.
  bool RenameEntry(const std::wstring& oldName, const std::wstring& newName);
  // Puts stream `from` in the place of stream `to` (which may be missing): `from`'s entry goes first, then `to`'s
  // entry names `from`'s records, then `to`'s old records go. A crash between these steps leaves records that no
  // entry names, never an entry without records or two entries on the same records. `to` keeps its spelling.
  bool ReplaceStream(const std::wstring& from, const std::wstring& to);
  // Removes the element and, for a storage, everything below it. The entry stays when the element's own
  // records cannot be deleted.
  bool DestroyElement(const std::wstring& name);
  // copy: copies the element (a storage with everything below it) into `destination`, into an existing
  // storage of that name or over an existing stream; any failure to read or write fails the copy, and
  // children copied before it stay. A storage is never copied into itself or below itself.
  // A move works only within one file, to a name that is free there: entries change, element records stay.
  // A storage cannot move into itself or below itself.
  template <class U>
  bool MoveCopy(const std::wstring& name, DirectoryStream<U>& destination, const std::wstring& newName, bool copy);

  uint32_t Identifier() const { return content_.Identifier(); }
  AccessMode Mode() const { return mode_; }
  const ChunkedStream<T>& Content() const { return content_; }
  const std::shared_ptr<PortableFile<T>>& File() const { return file_; }
  // Identifiers of the storages above this one, the top first (empty for the top storage).
  const std::vector<uint32_t>& Ancestors() const { return ancestors_; }

protected:
  template <class U>
  friend class DirectoryStream;

  // Whether this directory is the element `identifier` or lies below it.
  bool isWithin(uint32_t identifier) const;
  bool writeEntry(uint32_t index);
  // Appends the entry and writes it; on a failed write the entry is taken back and false returned.
  bool addEntry(uint32_t identifier, uint32_t kind, const std::wstring& name, const std::string& stored);
  void mapEntry(uint32_t index);
  bool childOpen(uint32_t identifier, AccessMode mode, DirectoryStream& child);

  std::shared_ptr<PortableFile<T>> file_;
  AccessMode mode_;
  ChunkedStream<T> content_;
  std::vector<Entry> entries_;
  std::map<std::wstring, uint32_t> names_;
  std::vector<uint32_t> ancestors_;
};

// Storages nest at most this deep; deeper opens fail, so a damaged file whose directories form a cycle cannot
// make a walk recurse without end.
constexpr size_t kMaxPortableDepth = 256;

// The top storage of a portable file; owns the open database. Ending it closes the file without committing.
template <class T>
class RootDirectoryStream : public DirectoryStream<T> {
public:
  // blockSize: the database block size of a file this object creates (4096 or 16384).
  explicit RootDirectoryStream(uint32_t blockSize);
  ~RootDirectoryStream() override;

  // Creates (or truncates) the file: the root record and an empty top storage.
  bool Create(const std::wstring& path, uint32_t hint, bool transacted);
  // Opens an existing portable file; never creates or changes a file that is not one. Write-only access is
  // taken as read-write.
  bool Open(const std::wstring& path, AccessMode mode, bool transacted);
  // Read-only, over a stream that must outlive this object.
  bool OpenFromStream(std::istream& input);
  bool Commit();
  bool Revert();
  // Closes the database without committing; every handle on the file fails from then on.
  void Close();
  bool IsOpen() const { return this->file_->open; }
  bool IsTransacted() const { return this->file_->db->HasLog(); }

private:
  bool loadRoot();
  uint32_t blockSize_;
};

extern template class DirectoryStream<uint32_t>;
extern template class DirectoryStream<uint64_t>;
extern template class RootDirectoryStream<uint32_t>;
extern template class RootDirectoryStream<uint64_t>;

}  // namespace Storage
