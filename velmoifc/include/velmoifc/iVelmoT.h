#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "common/Export.h"
#include "velmoifc/EngineTypes.h"
#include "velmoifc/EntryPoints.h"

namespace velmoifc_2_21 {

// Raised by an operation whose entry point the engine library does not export (or that has no library):
// the entry point's name followed by " not found.". Visible to the dynamic linker, so that the client
// library and the session host, which both compile the binding in, share one type.
class KYR_EXPORT MethodNotSupportedException : public std::exception {
public:
  explicit MethodNotSupportedException(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

private:
  std::string text_;
};

// How the factory owns the objects it hands out.
class iFactoryManage {
public:
  virtual ~iFactoryManage() = default;
  virtual void Release() { delete this; }
};

// The modelling system's programming interface for callers whose text is of character type C: `char`
// (current code page or UTF-8, by flavour) or `wchar_t`. Every operation calls one engine entry point,
// resolved by name on first use, and returns its result unchanged.
//
// The narrow interface (this template) names each operation without the entry point's "Velmo"; the wide
// interface (the specialisation for wchar_t below) names it by the entry point itself and sizes its text
// copies with size_t. Both hold the same operations in the same order.
//
// Ownership: objects belong to the factory (or to the shared pointer they were created in); callers keep
// plain pointers. Thread: operations may be called from several threads; the converting classes keep one
// pair of converters per object, so one object's converting operations must not run on two threads at
// once. Failure: MethodNotSupportedException for a missing entry point (before anything is converted or
// called); conversion failures as the operations say; engine failures only through the results.
//
// Generated operations, from the entry-point table: each calls its entry point with caller text
// converted as the class converts it (records out through an output record, numeric value records
// unchanged) and every other argument unchanged, and returns the result unchanged. Besides:
// - ProcedureRun takes `count` arguments, a kind word and a value record each (the count itself does not
//   reach the engine). A kind of exactly 4 (a text in the record) is refused with std::runtime_error
//   before anything else; a converting class converts the texts of kinds with 4 in their low four bits.
// - ProcedureAsyncRunCreate starts a run whose values the engine may read after the call returns: a
//   converting class cannot keep converted texts that long, and refuses text kinds with
//   std::runtime_error before anything else.
// - APILastError copies the engine's last error text into `buffer` of `length` characters, always
//   terminated and cut at a character boundary. Length -1: `buffer` holds 4096 characters and gets the
//   whole text (in a pass-through class the engine writes it there itself). A length of 0 or below -1, or
//   a null buffer, writes nothing. The code and the result are the engine's in every case.
// - The conversion operations return the destination, or null (writing nothing) when the destination or
//   the text is null or the length is not positive; the destination is always terminated within
//   `length`. The direction the engine does not use throws std::runtime_error "ConvertToVelmo type
//   mismatch with underlying Velmo".
// - AddVirtualDataFileSystem: the file system object stays the caller's; it must stay alive until
//   removed. DLLGetSignalHub is served by the event-hub library beside the newest engine build.
template <class C>
class iVelmoT {
public:
  using Char = C;
  using StringRecord = StringRecordT<C>;

  virtual ~iVelmoT() = default;

  // Identifier handles, attributes, values, sets and procedures.
  VELMOIFC_DECLARE_DATA
  // API status, projects and control hand-over.
  VELMOIFC_DECLARE_API
  // The engine's error list.
  VELMOIFC_DECLARE_ERRORS

  // Conversion between caller text and engine text.
  virtual bool IsUnicodeVelmo() = 0;
  virtual char* ConvertToVelmo(char* destination, int length, const C* text) = 0;
  virtual wchar_t* ConvertToVelmo(wchar_t* destination, int length, const C* text) = 0;
  virtual C* ConvertFromVelmo(C* destination, int length, const char* text) = 0;
  virtual C* ConvertFromVelmo(C* destination, int length, const wchar_t* text) = 0;

  // Engine services.
  VELMOIFC_DECLARE_SERVICES
  // Model editing, then interrupt, logger and listeners.
  VELMOIFC_DECLARE_EDITING
  VELMOIFC_DECLARE_LATE
};

// The wide interface: the operations of the narrow one under their entry points' names.
template <>
class iVelmoT<wchar_t> {
public:
  using Char = wchar_t;
  using StringRecord = StringRecordT<wchar_t>;
  using C = wchar_t;

  virtual ~iVelmoT() = default;

  VELMOIFC_DECLARE_WIDE_DATA
  VELMOIFC_DECLARE_WIDE_API
  VELMOIFC_DECLARE_WIDE_ERRORS

  virtual bool IsVelmoUnicode() = 0;
  virtual char* ConvertToVelmo(char* destination, size_t capacity, const wchar_t* text) = 0;
  virtual wchar_t* ConvertToVelmo(wchar_t* destination, size_t capacity, const wchar_t* text) = 0;
  virtual wchar_t* ConvertFromVelmo(wchar_t* destination, size_t capacity, const char* text) = 0;
  virtual wchar_t* ConvertFromVelmo(wchar_t* destination, size_t capacity, const wchar_t* text) = 0;

  VELMOIFC_DECLARE_WIDE_SERVICES
  VELMOIFC_DECLARE_WIDE_EDITING
  VELMOIFC_DECLARE_WIDE_LATE
};

}  // namespace velmoifc_2_21
