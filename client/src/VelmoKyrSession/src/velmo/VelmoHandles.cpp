/*
 * Wraps identifier and procedure handles of the modelling system in objects whose destructors give
 * them back. Each create method stores the handle in its object before checking it further, so a
 * check that throws leaves the cleanup to the destructor. The returned number stays owned by the
 * object, which must outlive its use. Failed engine calls are turned into a ServiceException built
 * from the engine's last error, with a log line naming the identifier or procedure and the
 * session.
 */
#include "velmo/VelmoHandles.h"

#include <vector>

#include <log4cxx/logger.h>

#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/TextConversion.h"
#include "program/Loggers.h"

namespace {

const log4cxx::LoggerPtr& velmoHandlesLogger() {
  static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger(SessionLoggerNames::VelmoSession);
  return l;
}

// Identifier handles the hosted instance makes: no domain, no slicing, these flags.
constexpr std::int32_t kHandleFlags = 72;

// Last-error text buffer, in wide characters.
constexpr std::int32_t kLastErrorUnits = 512;

// The most argument types the modelling system may write when it makes a procedure handle: it writes one
// per argument before the count can be tested.
constexpr size_t kMostArgumentTypes = 4096;

}  // namespace

VelmoLastError takeLastError(velmoifc_2_21::iVelmoT<wchar_t>* velmo) {
  std::vector<wchar_t> buffer(kLastErrorUnits, L'\0');
  VelmoLastError error;
  velmo->VelmoAPILastError(&error.code, buffer.data(), kLastErrorUnits);
  // Guarantees a terminator for the conversion below, even if the text filled the whole buffer.
  buffer.back() = L'\0';
  error.text = buffer.data();
  return error;
}

IdentifierHandle::~IdentifierHandle() {
  if (handle_ != 0) velmo_->VelmoIdentifierHandleDelete(handle_);
}

std::int32_t IdentifierHandle::CreateHandle(std::int32_t project, const wchar_t* identifier, bool scalarOnly) {
  const std::string id = KYRCommon::wideStringToUtf8ForLog(identifier ? identifier : L"");
  // The project number is only tested for zero; it is not passed to the engine.
  if (project == 0) {
    LOG4CXX_ERROR(velmoHandlesLogger(), "No project for identifier " << id << " in session " << KYRCommon::wideStringToUtf8ForLog(name_));
    throw ServiceException(3019, L"No project opened for this session", nullptr);
  }
  if (velmo_->VelmoIdentifierHandleCreate(identifier, nullptr, nullptr, kHandleFlags, &handle_) != 1) {
    // Zero marks "no handle", so the destructor will not delete whatever the failed call may have
    // left here.
    handle_ = 0;
    const VelmoLastError error = takeLastError(velmo_);
    LOG4CXX_ERROR(velmoHandlesLogger(), "Unable to access identifier " << id << " in session " << KYRCommon::wideStringToUtf8ForLog(name_));
    // Engine codes are shifted by 3000: code 12 would be thrown as 3012.
    throw ServiceException(3000 + error.code, L"Unable to access identifier", error.text.c_str());
  }
  if (scalarOnly) {
    std::int32_t full = 0;
    std::int32_t sliced = 0;
    if (velmo_->VelmoAttributeDimension(handle_, &full, &sliced) != 1) {
      const VelmoLastError error = takeLastError(velmo_);
      LOG4CXX_ERROR(velmoHandlesLogger(), "Unable to determine dimension of identifier " << id << " in session " << KYRCommon::wideStringToUtf8ForLog(name_));
      throw ServiceException(3000 + error.code, L"Unable to determine identifier dimension", error.text.c_str());
    }
    // The sliced dimension decides, not the full one: a sliced dimension of 2 is refused with
    // 3005, while 0 passes whatever full holds. The handle already exists here and is deleted by
    // the destructor.
    if (sliced != 0) {
      LOG4CXX_ERROR(velmoHandlesLogger(), "Identifier " << id << " is not scalar in session " << KYRCommon::wideStringToUtf8ForLog(name_));
      throw ServiceException(3005, L"Not a scalar identifier", nullptr);
    }
  }
  if (velmo_->VelmoAttributeType(handle_, &type_) != 1) {
    const VelmoLastError error = takeLastError(velmo_);
    LOG4CXX_ERROR(velmoHandlesLogger(), "Unable to retrieve type of identifier " << id << " in session " << KYRCommon::wideStringToUtf8ForLog(name_));
    throw ServiceException(3000 + error.code, L"Unable to retrieve identifier type", error.text.c_str());
  }
  return handle_;
}

ProcedureHandle::~ProcedureHandle() {
  // The handle is deleted while control is still held; control is released last.
  if (handle_ != 0) velmo_->VelmoProcedureHandleDelete(handle_);
  if (control_) velmo_->VelmoControlRelease();
}

std::int32_t ProcedureHandle::CreateProcedure(std::int32_t, const wchar_t* procedure) {
  const std::string p = KYRCommon::wideStringToUtf8ForLog(procedure ? procedure : L"");
  velmo_->VelmoControlGet(-1);
  // Recorded before the handle is made, so that control is released by the destructor even when a
  // step below throws.
  control_ = true;
  std::int32_t count = 0;
  std::vector<std::int32_t> types(kMostArgumentTypes, 0);
  if (velmo_->VelmoProcedureHandleCreate(procedure, &handle_, &count, types.data()) != 1) {
    handle_ = 0;
    const VelmoLastError error = takeLastError(velmo_);
    LOG4CXX_ERROR(velmoHandlesLogger(), "Unable to access procedure " << p << " in session " << KYRCommon::wideStringToUtf8ForLog(name_));
    throw ServiceException(3000 + error.code, L"Error retrieving procedure", error.text.c_str());
  }
  // Only procedures without arguments are accepted; a count of 2 ends in 3014, and the valid
  // handle is left for the destructor. The argument types themselves are never read.
  if (count != 0) {
    LOG4CXX_ERROR(velmoHandlesLogger(), "Too many arguments for procedure " << p << " in session " << KYRCommon::wideStringToUtf8ForLog(name_));
    throw ServiceException(3014, L"Error calling procedure", L"not a procedure without arguments");
  }
  return handle_;
}
