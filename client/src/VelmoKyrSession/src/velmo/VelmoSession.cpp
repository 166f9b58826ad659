/*
 * Turns the operations of one hosted modelling instance into calls on the engine's interface, and
 * their failures into logged ServiceExceptions. loadVelmoDLL must bind velmo_ before a project is
 * opened; opening fills project_, and the value, empty and procedure calls refuse to run while it
 * is 0. Such a call holds its engine handle in a scoped owner, calls the engine and reads the last
 * error when the answer is not 1. Engine exceptions are caught per operation and raised again
 * under that operation's own code. A procedure run with a time-out shares procedureDeadline with
 * the interrupt call-back.
 */
#include "velmo/VelmoSession.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <vector>

#include <log4cxx/logger.h>

#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/TextConversion.h"
#include "program/Loggers.h"
#include "velmo/VelmoHandles.h"
#include "velmoifc/DynamicLib.h"
#include "velmoifc/InterfaceFactory.h"
#include "velmoifc/VelmoException.h"

namespace {

// The static is made on the first call, and C++ makes that initialisation thread-safe. This
// matters because the interrupt call-back logs through it too, from the engine's thread.
const log4cxx::LoggerPtr& velmoSessionLogger() {
  static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger(SessionLoggerNames::VelmoSession);
  return l;
}

std::string logText(const std::wstring& text) { return KYRCommon::wideStringToUtf8ForLog(text); }
// Takes a null pointer as an empty text. Building a std::wstring from null is undefined, so names
// and command lines handed in by a caller go through this overload before they are logged.
std::string logText(const wchar_t* text) { return KYRCommon::wideStringToUtf8ForLog(text ? text : L""); }

// Seconds since the epoch after which a running procedure is interrupted; written before a run with a
// time-out, read by the interrupt call-back on the engine's thread.
std::atomic<std::int64_t> procedureDeadline{0};

// The type codes the hosted instance reads and writes.
bool isRealType(std::int32_t type) { return type == 30 || type == 40 || type == 50; }
// Values of this type travel in a StringRecordT, the real types in the Double of a ValueRecordT.
// Other types are refused: writing to an identifier of type 31, for example, raises 3009.
constexpr std::int32_t kTextType = 32;

// A text value read from the modelling system: its buffer, in wide characters.
constexpr std::int32_t kTextValueUnits = 1024;

// The detail may be null: the unsupported-type failures pass nullptr, and their message then has
// no part after a slash. Being noreturn, it lets callers end a branch here without setting ok or
// returning a value.
[[noreturn]] void raise(int code, const wchar_t* text, const wchar_t* detail) {
  throw ServiceException(code, text, detail);
}
// A literal nullptr picks the pointer overload above, because that conversion ranks before
// building a std::wstring, so no string is made from null.
[[noreturn]] void raise(int code, const wchar_t* text, const std::wstring& detail) {
  throw ServiceException(code, text, detail.c_str());
}
std::wstring wideWhat(const std::exception& e) { return KYRCommon::utf8CharsToWide(e.what()); }

const wchar_t kNoProject[] = L"no project opened for this service";

// Removes the interrupt call-back when a run with a time-out ends, on every path.
class InstalledInterrupt {
public:
  // With install false the member is null, and constructor and destructor both do nothing, so
  // RunProcedure can declare the guard whatever the time-out.
  InstalledInterrupt(velmoifc_2_21::iVelmoT<wchar_t>* velmo, bool install) : velmo_(install ? velmo : nullptr) {
    if (velmo_ != nullptr) velmo_->VelmoInterruptCallbackInstall(&VelmoInterruptFunction);
  }
  ~InstalledInterrupt() {
    if (velmo_ != nullptr) velmo_->VelmoInterruptCallbackInstall(nullptr);
  }
  // A copy would remove the call-back as soon as the first of the two ended, while the run might
  // still depend on it.
  InstalledInterrupt(const InstalledInterrupt&) = delete;
  InstalledInterrupt& operator=(const InstalledInterrupt&) = delete;

private:
  velmoifc_2_21::iVelmoT<wchar_t>* const velmo_;
};

// Does nothing without VELMOKYR_DATADIR, which is read again at each load. A library that cannot
// be loaded here or lacks the symbol costs a warning, and the session goes on without a dump path.
void setVelmoDumpFilePath(const std::string& libraryPath) {
  const char* dataDir = std::getenv("VELMOKYR_DATADIR");
  if (dataDir == nullptr) return;
  velmoifc_Common::DynamicLib library(libraryPath.c_str());
  if (!library.isLoaded()) {
    LOG4CXX_WARN(velmoSessionLogger(), "Unable to load VELMO library from '" << libraryPath << "'");
    return;
  }
  using SetDumpfilePath = void (*)(const wchar_t*);
  // The cast has to match the signature of the exported function, since neither the compiler nor
  // the lookup checks it.
  auto set = reinterpret_cast<SetDumpfilePath>(library.getProcAddress("SetDumpfilePath"));
  if (set == nullptr) {
    LOG4CXX_WARN(velmoSessionLogger(), "Unable to find symbol 'SetDumpfilePath' in VELMO library at '"
                               << libraryPath << "', NOT setting dumpfile path");
    return;
  }
  const std::wstring path = KYRCommon::utf8CharsToWide(dataDir);
  set(path.c_str());
}

}  // namespace

// The comparison is strict and in whole seconds: with a deadline of 100, a question asked in
// second 100 lets the run go on and one asked in second 101 interrupts it. The engine's argument
// is not used.
std::int32_t VelmoInterruptFunction(std::int32_t) {
  if (static_cast<std::int64_t>(std::time(nullptr)) > procedureDeadline.load()) {
    LOG4CXX_WARN(velmoSessionLogger(), "Procedure timeout... interrupting");
    return 1;
  }
  return 0;
}

std::string getDllProductVersion(const std::string& libraryPath) {
  try {
    return velmoifc_2_21::ReadVersionInfoString(libraryPath, "ProductVersion");
  } catch (const std::runtime_error& e) {
    // The binding's texts end with a full stop; name the library instead.
    std::string text = e.what();
    // The path is then added in place of the stop, so "info size." becomes "info size for" and the
    // quoted path. The empty check comes first because back() needs at least one character.
    if (!text.empty() && text.back() == '.') text.pop_back();
    throw std::runtime_error(text + " for '" + libraryPath + "'");
  }
}

VelmoSession::VelmoSession(std::wstring sessionName) : name_(std::move(sessionName)) {}

// An exception leaving a destructor would end the program, so whatever CloseProject raises is
// swallowed. The limit of 200 ms keeps destruction from hanging behind another holder of the
// control; when it runs out, the project is left open. The control obtained here is not given back
// after the close.
VelmoSession::~VelmoSession() {
  if (project_ != 0 && velmo_ != nullptr) {
    try {
      if (velmo_->VelmoControlGet(200) != 0) CloseProject();
    } catch (...) {
      // CloseProject has logged it; destruction goes on.
    }
  }
}

// The binding alone decides the result. What follows serves the log and the dump path, so its
// failures are caught and the answer is still true. The version is read first: when that throws,
// the dump path is not handed over either.
bool VelmoSession::loadVelmoDLL(const char* releaseFolder) {
  velmo_ = velmoifc_2_21::GetIVelmoW(false, releaseFolder);
  if (velmo_ == nullptr) {
    LOG4CXX_ERROR(velmoSessionLogger(), "Unable to load VELMO interface for session " << logText(name_));
    return false;
  }
  const std::string path = std::string(releaseFolder ? releaseFolder : "") + "/libvelmo3.dll";
  try {
    const std::string version = getDllProductVersion(path);
    LOG4CXX_INFO(velmoSessionLogger(), "Loaded VELMO " << version << " from '" << path << "'");
    setVelmoDumpFilePath(path);
  } catch (const std::exception& e) {
    LOG4CXX_WARN(velmoSessionLogger(), "Unable to determine VELMO version:" << e.what());
  } catch (...) {
    LOG4CXX_WARN(velmoSessionLogger(), "Unable to determine VELMO version due to unknown exception");
  }
  return true;
}

// The quotes keep a path with spaces in one argument. A null path gives an empty pair of quotes.
int32_t VelmoSession::OpenProject(const wchar_t* projectPath) {
  const std::wstring commandLine = L"--as-server --hidden \"" + std::wstring(projectPath ? projectPath : L"") + L"\"";
  return OpenProjectCommandLine(commandLine.c_str());
}

// The check for an open project comes before anything touches project_, so a refused second open
// leaves the first project usable.
int32_t VelmoSession::OpenProjectCommandLine(const wchar_t* commandLine) {
  if (project_ != 0) {
    LOG4CXX_ERROR(velmoSessionLogger(), "Error opening project for session " << logText(name_) << "/cannot open a project twice");
    raise(3001, L"Error opening project", L"cannot open a project twice");
  }
  LOG4CXX_INFO(velmoSessionLogger(), "Opening project for VELMO session " << logText(name_) << " using commandline: " << logText(commandLine));
  int ok;
  try {
    ok = velmo_->VelmoServerProjectOpen(commandLine, &project_);
  } catch (const VelmoCommon::VelmoException& e) {
    // The engine was given the address of project_ and may have written to it before throwing. A
    // value left there would make the next open fail with 3001.
    project_ = 0;
    LOG4CXX_ERROR(velmoSessionLogger(), "Caught VELMO exception while opening project for session " << logText(name_) << "/");
    raise(3002, L"Caught VELMO exception while opening project", wideWhat(e));
  }
  if (ok != 1) {
    project_ = 0;
    const VelmoLastError error = takeLastError(velmo_);
    LOG4CXX_ERROR(velmoSessionLogger(), "Error opening project for session " << logText(name_) << "/" << logText(error.text));
    // Engine codes are moved up by 3000, so a last error of 17 is raised as 3017.
    raise(3000 + error.code, L"Error opening project", error.text);
  }
  return 0;
}

// project_ is cleared after the engine's close has come back. If that call throws, the handle is
// kept, projectOpen() stays true and the close can be tried again.
int32_t VelmoSession::CloseProject() {
  LOG4CXX_INFO(velmoSessionLogger(), "Closing project for VELMO session " << logText(name_));
  if (project_ == 0) {
    LOG4CXX_ERROR(velmoSessionLogger(), "Error closing project/no project opened for session " << logText(name_));
    raise(3003, L"Error closing project", kNoProject);
  }
  try {
    velmo_->VelmoProjectClose(project_, 0);
  } catch (const VelmoCommon::VelmoException& e) {
    LOG4CXX_ERROR(velmoSessionLogger(), "Caught VELMO exception while closing project for session " << logText(name_));
    raise(3004, L"Caught VELMO exception while closing project", wideWhat(e));
  }
  project_ = 0;
  return 0;
}

// The identifier's type, read by CreateHandle, decides which record is sent. The value must be of
// the matching kind, as nothing is converted between number and text. A refusal raised inside the
// try unwinds through the handle's owner, which deletes the handle.
int32_t VelmoSession::SetScalarValue(const wchar_t* idName, const velmorpc::sas::SASValue& val) {
  const std::string id = logText(idName);
  LOG4CXX_INFO(velmoSessionLogger(), "Setting scalar value for identifier " << id << " in VELMO session " << logText(name_));
  if (project_ == 0) {
    LOG4CXX_ERROR(velmoSessionLogger(), "No project for identifier " << id << " in session " << logText(name_));
    raise(3006, L"Error setting value", kNoProject);
  }
  try {
    IdentifierHandle handle(name_, velmo_);
    handle.CreateHandle(project_, idName, true);
    int ok;
    if (isRealType(handle.type())) {
      if (val.isString) {
        LOG4CXX_ERROR(velmoSessionLogger(), "Real value expected for identifier " << id << " in session " << logText(name_));
        raise(3007, L"Error setting value", L"real value expected");
      }
      LOG4CXX_DEBUG(velmoSessionLogger(), "Setting scalar value " << val.realValue << " for identifier " << id
                                                      << " in VELMO session " << logText(name_));
      // Types 30, 40 and 50 all go through the Double field; the braces zero the rest of the
      // record.
      velmoifc_2_21::ValueRecordT<wchar_t> record{};
      record.Double = val.realValue;
      ok = velmo_->VelmoValueAssign(handle.handle(), nullptr, &record);
    } else if (handle.type() == kTextType) {
      if (!val.isString) {
        LOG4CXX_ERROR(velmoSessionLogger(), "String value expected for identifier " << id << " in session " << logText(name_));
        raise(3008, L"Error setting value", L"string value expected");
      }
      LOG4CXX_DEBUG(velmoSessionLogger(), "Setting scalar value '" << logText(val.stringValue) << "' for identifier " << id
                                                       << " in VELMO session " << logText(name_));
      // val is const and the record takes a writable pointer, so a local copy is passed that
      // outlives the call. &text[0] is valid for an empty text too. The length leaves out the
      // terminator: "abc" is sent with 3.
      std::wstring text = val.stringValue;
      velmoifc_2_21::StringRecordT<wchar_t> record{static_cast<std::int32_t>(text.size()), &text[0]};
      ok = velmo_->VelmoValueAssign(handle.handle(), nullptr, &record);
    } else {
      LOG4CXX_ERROR(velmoSessionLogger(), "Unsupported value type for identifier " << id << " in session " << logText(name_));
      raise(3009, L"Unsupported identifier type", nullptr);
    }
    if (ok != 1) {
      const VelmoLastError error = takeLastError(velmo_);
      LOG4CXX_ERROR(velmoSessionLogger(), "Error setting value for identifier " << id << " in session " << logText(name_));
      raise(3000 + error.code, L"Error setting value", error.text);
    }
  } catch (const VelmoCommon::VelmoException& e) {
    LOG4CXX_ERROR(velmoSessionLogger(), "Caught VELMO exception for identifier " << id << " in session " << logText(name_));
    raise(3010, L"Caught VELMO exception while assigning scalar value", wideWhat(e));
  }
  return 0;
}

// The type picks the record, but unsupported types are sorted out after the read. An engine
// failure on such an identifier therefore raises 3000 plus the engine's code, and 3012 appears
// when the read itself succeeded.
velmorpc::sas::SASValue VelmoSession::GetScalarValue(const wchar_t* idName) {
  const std::string id = logText(idName);
  LOG4CXX_INFO(velmoSessionLogger(), "Getting scalar value for identifier " << id << " in VELMO session " << logText(name_));
  if (project_ == 0) {
    LOG4CXX_ERROR(velmoSessionLogger(), "No project for identifier " << id << " in session " << logText(name_));
    raise(3011, L"Error retrieving value", kNoProject);
  }
  velmorpc::sas::SASValue value;
  try {
    IdentifierHandle handle(name_, velmo_);
    handle.CreateHandle(project_, idName, true);
    int ok;
    std::vector<wchar_t> buffer(kTextValueUnits, L'\0');
    velmoifc_2_21::ValueRecordT<wchar_t> number{};
    if (handle.type() == kTextType) {
      // The record announces all 1024 units. The last one is overwritten with a terminator below,
      // so at most 1023 characters come back: a text of 2000 is cut to 1023.
      velmoifc_2_21::StringRecordT<wchar_t> record{kTextValueUnits, buffer.data()};
      ok = velmo_->VelmoValueRetrieve(handle.handle(), nullptr, &record);
    } else {
      ok = velmo_->VelmoValueRetrieve(handle.handle(), nullptr, &number);
    }
    if (ok != 1) {
      const VelmoLastError error = takeLastError(velmo_);
      LOG4CXX_ERROR(velmoSessionLogger(), "Error retrieving value for identifier " << id << " in session " << logText(name_));
      raise(3000 + error.code, L"Error retrieving value", error.text);
    }
    if (isRealType(handle.type())) {
      value.realValue = number.Double;
      value.isString = false;
      LOG4CXX_DEBUG(velmoSessionLogger(), "Retrieving scalar value " << value.realValue << " for identifier " << id
                                                         << " in VELMO session " << logText(name_));
    } else if (handle.type() == kTextType) {
      // The engine may fill the whole buffer: the text never reads past it.
      buffer.back() = L'\0';
      value.stringValue = buffer.data();
      value.isString = true;
      LOG4CXX_DEBUG(velmoSessionLogger(), "Retrieving scalar value " << logText(value.stringValue) << " for identifier " << id
                                                         << " in VELMO session " << logText(name_));
    } else {
      LOG4CXX_ERROR(velmoSessionLogger(), "Unsupported value type for identifier " << id << " in session " << logText(name_));
      raise(3012, L"Unsupported identifier type", nullptr);
    }
  } catch (const VelmoCommon::VelmoException& e) {
    LOG4CXX_ERROR(velmoSessionLogger(), "Caught VELMO exception for identifier " << id << " in session " << logText(name_));
    raise(3013, L"Caught VELMO exception while retrieving scalar value", wideWhat(e));
  }
  return value;
}

// Passes false for scalarOnly, unlike the two value calls, so an identifier with a sliced
// dimension can be emptied as well. Its type plays no part here.
int32_t VelmoSession::EmptyIdentifier(const wchar_t* idName) {
  const std::string id = logText(idName);
  LOG4CXX_INFO(velmoSessionLogger(), "Empty identifier " << id << " in VELMO session " << logText(name_));
  if (project_ == 0) {
    LOG4CXX_ERROR(velmoSessionLogger(), "No project for identifier " << id << " in session " << logText(name_));
    raise(3017, L"Error retrieving value", kNoProject);
  }
  try {
    IdentifierHandle handle(name_, velmo_);
    handle.CreateHandle(project_, idName, false);
    if (velmo_->VelmoIdentifierEmpty(handle.handle()) != 1) {
      const VelmoLastError error = takeLastError(velmo_);
      LOG4CXX_ERROR(velmoSessionLogger(), "Empty identifier " << id << " failed in VELMO session " << logText(name_));
      raise(3000 + error.code, L"Error emptying identifier", error.text);
    }
  } catch (const VelmoCommon::VelmoException& e) {
    LOG4CXX_ERROR(velmoSessionLogger(), "Caught VELMO exception for identifier " << id << " in session " << logText(name_));
    raise(3018, L"Caught VELMO exception while emptying identifier", wideWhat(e));
  }
  return 0;
}

int32_t VelmoSession::RunProcedure(const wchar_t* procName, const int32_t& timeOut) {
  return RunProcedure(procName, timeOut, true);
}

int32_t VelmoSession::RunProcedure(const wchar_t* procName, int32_t timeOut, bool throwOnError) {
  const std::string p = logText(procName);
  LOG4CXX_INFO(velmoSessionLogger(), "Running procedure " << p << " in VELMO session " << logText(name_));
  if (project_ == 0) {
    LOG4CXX_ERROR(velmoSessionLogger(), "No project for procedure " << p << " in session " << logText(name_));
    raise(3015, L"Error retrieving value", kNoProject);
  }
  try {
    ProcedureHandle procedure(name_, velmo_);
    procedure.CreateProcedure(project_, procName);
    // timeOut is in milliseconds and the deadline in whole seconds. The division truncates toward
    // zero: 90000 adds 90, while 999 and -1 add 0. This stands after CreateProcedure so that
    // waiting for the control does not use up the time-out. With 0 the old deadline stays, unread,
    // as no call-back is installed.
    if (timeOut != 0)
      procedureDeadline.store(static_cast<std::int64_t>(std::time(nullptr)) + timeOut / 1000);
    std::int32_t result = 0;
    int ok;
    {
      // The deadline must already be stored here, because the engine can ask as soon as the run
      // starts. The inner block removes the call-back right after the run, while the procedure's
      // owner still holds the control.
      InstalledInterrupt interrupt(velmo_, timeOut != 0);
      ok = velmo_->VelmoProcedureRun(procedure.handle(), 0, nullptr, nullptr, &result);
    }
    if (ok == 1) {
      LOG4CXX_DEBUG(velmoSessionLogger(), "Procedure " << p << " has return value 1(success) in VELMO session " << logText(name_));
      return result;
    }
    const VelmoLastError error = takeLastError(velmo_);
    LOG4CXX_ERROR(velmoSessionLogger(), "Error running procedure " << p << " in session " << logText(name_) << "/" << logText(error.text));
    if (throwOnError) raise(3000 + error.code, L"Error running procedure", error.text);
    // With raising switched off, an engine error of 189 comes back as -3189.
    return -(3000 + error.code);
  } catch (const VelmoCommon::VelmoException& e) {
    LOG4CXX_ERROR(velmoSessionLogger(), "Caught VELMO exception for procedure " << p << " in session " << logText(name_));
    raise(3016, L"Caught VELMO exception while running procedure", wideWhat(e));
  }
}
