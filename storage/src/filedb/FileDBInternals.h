#pragma once

// Reach into a FileDB's structures, for tests and checks of this folder only.

#include "FileManager.h"
#include "HashDirectory.h"
#include "PageCache.h"
#include "storage/filedb/FileDB.h"

namespace Storage {

template <class T>
struct FileDBInternals {
  static FileManager<T>& fileManager(FileDB<T>& db) { return *db.fileManager_; }
  static HashDirectory<T>& directory(FileDB<T>& db) { return *db.directory_; }
  // Every write after the next n bytes fails, as on a full disk (-1: no limit).
  static void failWritesAfter(FileDB<T>& db, int64_t n) { db.writeBudget_ = n; }
  static int64_t writeBudget(const FileDB<T>& db) { return db.writeBudget_; }
  static void setCounters(FileDB<T>& db, T used, T free) {
    db.used_ = used;
    db.free_ = free;
  }
  static void setHashVariant(FileDB<T>& db, uint8_t variant) { db.hashVariant_ = variant; }
  static bool damaged(const FileDB<T>& db) { return db.damaged_; }
  // Ends as a process that dies would: the file keeps what was written, nothing more.
  static void abandon(FileDB<T>& db) {
    db.dropStructures(false);
    db.closeFile();
    db.open_ = false;
  }
  // The page cache's memory and bound (0 while it holds nothing yet).
  static size_t cacheBytes(const FileDB<T>& db) { return db.pageCache_ ? db.pageCache_->bytesHeld() : 0; }
  static size_t cacheBound(const FileDB<T>& db) { return db.pageCache_ ? db.pageCache_->bound() : 0; }
  // The bound of the page cache taken from the next read on (the one held now is forgotten).
  static void setCacheBound(FileDB<T>& db, size_t bound) {
    db.pageCache_.reset();
    db.pageCacheBound_ = bound;
  }
  // Walks read ahead in windows of at most bound bytes (0: the default) on files of at least fileSize bytes;
  // without views, the windows read their records into memory even where the file could be mapped.
  static void setWalkWindows(FileDB<T>& db, uint64_t fileSize, size_t bound, bool views = true) {
    db.walkWindowFrom_ = fileSize;
    db.walkWindowBound_ = bound;
    db.walkWindowViews_ = views;
  }
  // Records the last walk took from its windows.
  static uint64_t windowRecords(FileDB<T>& db) { return db.directory_ ? db.directory_->windowRecords() : 0; }
  // Write calls made on the file so far.
  static uint64_t fileWrites(const FileDB<T>& db) { return db.fileWrites_; }
  static const std::string& exceptionText(const FileDB<T>& db) { return db.exceptionText_; }
};

}  // namespace Storage
