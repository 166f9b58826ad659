#pragma once

#include <cstdint>
#include <string>

#include "velmoifc/iVelmoT.h"

// Scoped owners of the modelling system's handles for one operation of the hosted instance. Both delete
// their handle on every path; the procedure handle also holds the modelling system's control from its
// creation to its end.

class IdentifierHandle {
public:
  IdentifierHandle(std::wstring sessionName, velmoifc_2_21::iVelmoT<wchar_t>* velmo)
      : name_(std::move(sessionName)), velmo_(velmo) {}
  ~IdentifierHandle();
  IdentifierHandle(const IdentifierHandle&) = delete;
  IdentifierHandle& operator=(const IdentifierHandle&) = delete;

  // Makes the handle and reads its type; with `scalarOnly`, an identifier with a sliced dimension raises.
  std::int32_t CreateHandle(std::int32_t project, const wchar_t* identifier, bool scalarOnly);
  std::int32_t handle() const { return handle_; }
  std::int32_t type() const { return type_; }

private:
  std::int32_t handle_ = 0;
  std::int32_t type_ = 0;
  const std::wstring name_;
  velmoifc_2_21::iVelmoT<wchar_t>* const velmo_;
};

class ProcedureHandle {
public:
  ProcedureHandle(std::wstring sessionName, velmoifc_2_21::iVelmoT<wchar_t>* velmo)
      : name_(std::move(sessionName)), velmo_(velmo) {}
  ~ProcedureHandle();
  ProcedureHandle(const ProcedureHandle&) = delete;
  ProcedureHandle& operator=(const ProcedureHandle&) = delete;

  // Takes the control (waiting without limit), then makes the handle of an argument-less procedure.
  std::int32_t CreateProcedure(std::int32_t project, const wchar_t* procedure);
  std::int32_t handle() const { return handle_; }

private:
  std::int32_t handle_ = 0;
  bool control_ = false;
  const std::wstring name_;
  velmoifc_2_21::iVelmoT<wchar_t>* const velmo_;
};

// The modelling system's last error: its code and at most 511 characters of its text.
struct VelmoLastError {
  std::int32_t code = 0;
  std::wstring text;
};
VelmoLastError takeLastError(velmoifc_2_21::iVelmoT<wchar_t>* velmo);
