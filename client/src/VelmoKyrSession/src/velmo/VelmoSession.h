#pragma once

#include <cstdint>
#include <string>

#include "velmokyr/sas/Services.h"
#include "velmoifc/iVelmoT.h"

// The modelling system hosted in this process: at most one open project, its scalar identifiers and its
// argument-less procedures. Every failure is logged on "KYR.VelmoSession" and raised as a ServiceException
// with a code of 3001 to 3019, or 3000 plus the modelling system's own error code.
//
// Thread: one caller at a time (the session road's main thread). Procedure runs take the modelling system's
// control and give it back on every path; nothing else takes it. The procedure deadline is one value for
// the whole process.
class VelmoSession : public velmorpc::sas::VelmoKyrSessionSkeleton {
public:
  explicit VelmoSession(std::wstring sessionName);

  // Binds the modelling system's wide interface from the release's library folder; false when no engine
  // library could be bound there. Logs the library's product version and hands it the data directory as
  // its dump-file path.
  bool loadVelmoDLL(const char* releaseFolder);

  int32_t OpenProject(const wchar_t* projectPath) override;
  int32_t OpenProjectCommandLine(const wchar_t* commandLine) override;
  int32_t CloseProject() override;
  int32_t SetScalarValue(const wchar_t* idName, const velmorpc::sas::SASValue& val) override;
  velmorpc::sas::SASValue GetScalarValue(const wchar_t* idName) override;
  int32_t EmptyIdentifier(const wchar_t* idName) override;
  // Raises on every failure.
  int32_t RunProcedure(const wchar_t* procName, const int32_t& timeOut) override;
  // With `throwOnError` false, a run the modelling system reports as failed returns -(3000 + its code)
  // instead of raising; a missing project or the modelling system's exception still raise.
  int32_t RunProcedure(const wchar_t* procName, int32_t timeOut, bool throwOnError);

  bool projectOpen() const { return project_ != 0; }

protected:
  // Closes a project that is still open when the modelling system's control can be had within 200 ms.
  ~VelmoSession() override;

private:
  const std::wstring name_;
  std::int32_t project_ = 0;
  velmoifc_2_21::iVelmoT<wchar_t>* velmo_ = nullptr;
};

// The product version of an engine library, from its version table; std::runtime_error when it has none.
std::string getDllProductVersion(const std::string& libraryPath);

// The interrupt call-back of procedure runs: 1 (interrupt) once the wall clock has passed the deadline.
std::int32_t VelmoInterruptFunction(std::int32_t);
