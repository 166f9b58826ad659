#pragma once

#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <string>

#include "storage/IBaseStorage.h"

namespace Storage {

// A buffered text or binary file over one stream of a storage.
// Ownership: owns its stream; the storage must outlive it. Freed only by StreamFileClose.
// Text on the stream: ANSI text is the process's multibyte code set; Unicode text is UTF-16LE, marked FF FE
// at its start.
struct StreamFile;

enum StreamFileTextMode : int { StreamFileBinary = 1, StreamFileAnsi = 2, StreamFileUnicode = 4 };

// Mode letters: "r", "w" or both; at most one of "b" (binary), "t" (ANSI text), "u" (Unicode text).
// Null on a bad mode or a failed open (the storage utilities' last error then holds the cause).
STORAGE_API StreamFile* StreamFileOpen(IBaseStorage* storage, const std::wstring& name, const std::wstring& mode);
STORAGE_API StreamFile* StreamFileOpenA(IBaseStorage* storage, const char* name, const char* mode);
STORAGE_API void StreamFileClose(StreamFile* file);
// One line of at most size - 1 characters, its line feed kept and carriage returns dropped; null at the end.
STORAGE_API wchar_t* StreamFileGets(wchar_t* buffer, int size, StreamFile* file);
// ANSI text: the number of characters; binary and Unicode: the number of bytes. 1 for empty text, -1 on any
// failure (a failed or short write, text the code set cannot hold).
STORAGE_API int StreamFilePuts(const wchar_t* text, StreamFile* file);
// Formats at most 2,047 characters and writes them as StreamFilePuts does.
STORAGE_API int StreamFilePrintf(StreamFile* file, const wchar_t* format, ...);
// Unbuffered; items moved. `status` (optional) receives the stream's status.
STORAGE_API size_t StreamFileRead(void* data, size_t size, size_t count, StreamFile* file, StorageResult* status);
STORAGE_API size_t StreamFileWrite(const void* data, size_t size, size_t count, StreamFile* file,
                                   StorageResult* status);
STORAGE_API int64_t StreamFileSize(StreamFile* file);
STORAGE_API StorageResult StreamFileSeek(StreamFile* file, int64_t offset, int origin);
// 't', 'u' or 'b'.
STORAGE_API wchar_t StreamFileModeLetter(StreamFile* file);

// Kinds of generic files and the flag bits beside them.
constexpr uint32_t GF_KIND_MASK = 0x67;
constexpr uint32_t GF_PLAIN = 0;
constexpr uint32_t GF_STREAM = 1;
constexpr uint32_t GF_GZIP_FILE = 2;
constexpr uint32_t GF_GZIP_STREAM = 4;
constexpr uint32_t GF_INPUT_STREAM = 32;
constexpr uint32_t GF_UNICODE = 0x08;
constexpr uint32_t GF_BINARY = 0x10;

// A caller-owned record: empty (all zero) before GFopen and after GFclose. `name` points into the
// process-wide name table, or is null.
// Threads: generic files, their names and GFerrorText's text are used from one thread at a time.
struct GenericFile {
  uint32_t flags = 0;
  void* handle = nullptr;
  wchar_t* name = nullptr;
};

// Opens a plain file (no storage) or a stream of `storage`. The handle, or null.
STORAGE_API void* GFopen(const wchar_t* name, const wchar_t* mode, IBaseStorage* storage, GenericFile* file);
using GFPlainOpener = FILE* (*)(const wchar_t* path, const wchar_t* mode, IBaseStorage* storage, GenericFile* file);
STORAGE_API void* GFopenWith(const wchar_t* name, const wchar_t* mode, IBaseStorage* storage, GenericFile* file,
                             GFPlainOpener opener);
// Gzip data in a plain file (no storage) or in a stream of `storage`.
STORAGE_API void* GFgzopen(const wchar_t* name, const wchar_t* mode, IBaseStorage* storage, GenericFile* file);
// Reads from `input`, which the caller keeps and which must outlive the file.
STORAGE_API void GFopenInputStream(GenericFile* file, std::istream* input);
STORAGE_API void GFclose(GenericFile* file);
STORAGE_API size_t GFread(void* data, size_t size, size_t count, GenericFile* file, int* error);
STORAGE_API size_t GFwrite(const void* data, size_t size, size_t count, GenericFile* file, int* error);
STORAGE_API int64_t GFseek(GenericFile* file, int64_t offset, int origin);
STORAGE_API int GFflush(GenericFile* file);
STORAGE_API wchar_t* GFgets(wchar_t* buffer, int size, GenericFile* file);
STORAGE_API int GFputs(const wchar_t* text, GenericFile* file);
STORAGE_API wchar_t GFmodeLetter(GenericFile* file);
STORAGE_API bool GFstorageInfo(GenericFile* file, int* isStorage, int* largeSize);
STORAGE_API const wchar_t* GFname(GenericFile* file);
STORAGE_API void GFsetName(GenericFile* file, const wchar_t* name);
// The system's text for `code` (0: the last failure of this kind of file), with its name for %1.
STORAGE_API const wchar_t* GFerrorText(GenericFile* file, int code);

}  // namespace Storage
