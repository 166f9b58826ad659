#pragma once

#include <cstdint>

#include "storage/StorageTypes.h"

namespace Storage {

class IBaseStorage;

// A gzip stream over a stream element of a storage, a plain file or an open descriptor. Every writer writes
// one member with the fixed 10-byte header; a reader reads any number of members, checks the CRC-32 and
// length of each, and hands data that is not gzip through unchanged.
//
// Ownership: the GzFile owns its underlying stream or FILE and is freed only by GzFileClose. A storage it was
// opened in must outlive it.
// Threads: one GzFile is used by one thread at a time.
// Failure: opens return null; the other calls report through their result (below).
struct GzFile;

// zlib's status values as results.
constexpr int GZ_OK = 0;
constexpr int GZ_STREAM_END = 1;
constexpr int GZ_ERRNO = -1;
constexpr int GZ_STREAM_ERROR = -2;
constexpr int GZ_DATA_ERROR = -3;
constexpr int GZ_BUF_ERROR = -5;

// Mode letters: 'r' read; 'w' or 'a' write (the last wins); '0'-'9' level; 'f' filtered, 'h' Huffman-only.
// Other letters, and r/w/a themselves, go on to the underlying open. A mode without r, w or a fails.
STORAGE_API GzFile* GzFileOpen(const wchar_t* path, const wchar_t* mode);
STORAGE_API GzFile* GzFileOpenInStorage(const wchar_t* name, const wchar_t* mode, IBaseStorage* storage);
// Takes over the descriptor (closed by GzFileClose); null for a negative one.
STORAGE_API GzFile* GzFileOpenDescriptor(int descriptor, const wchar_t* mode);

// Bytes delivered; 0 at the end; -1 after a data or file error or input cut short (the data before it was
// delivered; a call that meets the damage with nothing to deliver returns -1 itself, never 0); -2 for a null or
// writing stream.
STORAGE_API int GzFileRead(GzFile* file, void* buffer, unsigned length);
// Bytes accepted (fewer after a failure); -2 for a null or reading stream.
STORAGE_API int GzFileWrite(GzFile* file, const void* buffer, unsigned length);
STORAGE_API int GzFileGetc(GzFile* file);
STORAGE_API int GzFilePutc(GzFile* file, int byte);
// A zlib flush kind (2 sync flush, 4 finish); the zlib status, -2 for a reading stream.
STORAGE_API int GzFileFlush(GzFile* file, int flush);
// Position in the uncompressed data; origin 0 from the start, 1 from the current position; -1 for origin 2
// and on failure. A writer moves only forward, writing zero bytes.
STORAGE_API int64_t GzFileSeek(GzFile* file, int64_t offset, int origin);
STORAGE_API int64_t GzFileTell(GzFile* file);
// A reader only: back to the start of the data; 0 on success, -1 otherwise.
STORAGE_API int GzFileRewind(GzFile* file);
STORAGE_API int GzFileEof(GzFile* file);
STORAGE_API int GzFileSetParams(GzFile* file, int level, int strategy);
// Writes a writer's trailer, closes the underlying file and frees the stream in every case. GZ_OK, or a
// negative status when any step (including an earlier write) failed.
STORAGE_API int GzFileClose(GzFile* file);

}  // namespace Storage
