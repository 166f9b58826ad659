/*
 * Starts, ends and interrupts the library for the modelling system, and answers its questions
 * about state and last error. A start runs its steps in a fixed order on the process-wide
 * DLLInstanceData; when one throws, the error goes to the static last error and the half-made
 * instance is taken down by the same code that serves a normal end. Shutdown work runs inside a
 * guard that turns exceptions into a stored error and a 0, so the exports report failure by return
 * value. The discard handler calls the same finalising, which therefore has to bear being called
 * twice.
 */
#include "exports/lifecycle/Lifecycle.h"

#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include <log4cxx/logger.h>

#include "DORVI/Exception.h"
#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/LastError.h"
#include "KYRCommon/MsgLib.h"
#include "KYRCommon/TextConversion.h"
#include "KYRCommon/TicketSupport.h"
#include "exports/activity/ActivityReporting.h"
#include "exports/lifecycle/DiscardHandler.h"
#include "instance/DLLInstanceData.h"
#include "launch/TunnelManager.h"
#include "link/ClientLoggers.h"
#include "model/ModelInterface.h"
#include "model/OutputHandles.h"

namespace velmokyr {
namespace client {

namespace {

// Texts for log lines only: a line never fails the start or the end it reports on.
// Start-up arguments come from this set (names) and string parameter (values) of the model.
constexpr const wchar_t* kArgumentNames = L"kyr::CommandLineArguments";
constexpr const wchar_t* kArgumentValues = L"kyr::ReadArguments";
// Room for the first read of a name or value, in characters with the terminator: 255 characters
// fit, and a longer text costs a second read.
constexpr int kArgumentCapacity = 256;
// The longest start-up argument name or value read, terminator included.
constexpr int kLongestArgument = 65536;
// The most start-up arguments read, so that a model cannot make the start read without end.
constexpr int kMostArguments = 10000;

// Walks the stored values of the parameter and looks up each value's name through its element
// number in the set. Arguments read before an error stay set, and the errors swallowed below leave
// the start running with what it has.
void readStartupArguments(DLLInstanceData& instance) {
  LOG4CXX_TRACE(libraryLogger(), "KYR_Initialize: getting extra arguments from the VELMO session");
  Velmo* engine = velmo();
  // Without an engine there is nothing to read, and the start goes on with no arguments from the
  // model.
  if (engine == nullptr) return;
  // Zero marks a handle not yet made, so the deletion at the end skips one whose creation failed.
  std::int32_t names = 0;
  std::int32_t values = 0;
  try {
    checkApiResult(engine->VelmoIdentifierHandleCreate(kArgumentNames, nullptr, nullptr, 0, &names));
    checkApiResult(engine->VelmoIdentifierHandleCreate(kArgumentValues, nullptr, nullptr, 0, &values));
    // The walk with VelmoValueNext has to begin at the first value.
    checkApiResult(engine->VelmoValueResetHandle(values));
    for (int n = 0; n < kMostArguments; ++n) {
      std::vector<wchar_t> value(kArgumentCapacity, L'\0');
      std::int32_t tuple[1] = {0};
      Velmo::StringRecord valueRecord{kArgumentCapacity, value.data()};
      if (engine->VelmoValueNext(values, tuple, &valueRecord) != 1) break;
      // A longer value (the engine tells the room it needs) is read again whole rather than cut.
      const bool valueFits = valueRecord.Length <= kLongestArgument;
      // Length counts the terminator. A value of 300 characters gives 301, above 256, so the
      // buffer grows to 301 and is filled again. One of 65535 characters gives 65536 and is still
      // read; one more character and the argument is left out.
      if (valueRecord.Length > kArgumentCapacity && valueFits) {
        value.assign(static_cast<size_t>(valueRecord.Length), L'\0');
        Velmo::StringRecord whole{valueRecord.Length, value.data()};
        // Reads the same element again by its tuple; another VelmoValueNext would move on to the
        // next value.
        checkApiResult(engine->VelmoValueRetrieve(values, tuple, &whole));
      }
      // Ends the text inside the buffer whatever was written there, since the buffer is later used
      // as a plain C string.
      value.back() = L'\0';
      std::vector<wchar_t> name(kArgumentCapacity, L'\0');
      Velmo::StringRecord nameRecord{kArgumentCapacity, name.data()};
      checkApiResult(engine->VelmoSetElementToName(names, tuple[0], &nameRecord));
      const bool nameFits = nameRecord.Length <= kLongestArgument;
      if (nameRecord.Length > kArgumentCapacity && nameFits) {
        name.assign(static_cast<size_t>(nameRecord.Length), L'\0');
        Velmo::StringRecord whole{nameRecord.Length, name.data()};
        checkApiResult(engine->VelmoSetElementToName(names, tuple[0], &whole));
      }
      name.back() = L'\0';
      // A cut argument would pass for the whole one: it is left out, and the log says which and why.
      if (!nameFits || !valueFits) {
        // The name identifies the argument when it was read whole; otherwise its position does,
        // counted from 1. The length shown leaves out the terminator, hence the two subtractions.
        LOG4CXX_ERROR(libraryLogger(), "Argument load error: the start-up argument "
                                           << (nameFits ? "'" + KYRCommon::wideStringToUtf8ForLog(name.data()) + "'" : "number " + std::to_string(n + 1))
                                           << " is left out: its " << (nameFits ? "value" : "name") << " has "
                                           << (nameFits ? valueRecord.Length : nameRecord.Length) - 1
                                           << " characters, more than " << kLongestArgument - 1);
        continue;
      }
      instance.setArgument(name.data(), value.data());
      LOG4CXX_INFO(libraryLogger(), "VELMO Argument: " << KYRCommon::wideStringToUtf8ForLog(name.data()) << "=" << KYRCommon::wideStringToUtf8ForLog(value.data()));
    }
  } catch (const DLLException& e) {
    // Only this code is logged and passed over; a DLLException with another code leaves the
    // function and fails the start.
    if (e.getErrorCode() != 2001) throw;
    LOG4CXX_ERROR(libraryLogger(), "Argument load error: " << KYRCommon::wideStringToUtf8ForLog(e.whatW()));
  } catch (...) {
    LOG4CXX_ERROR(libraryLogger(), "Argument load error: unknown");
  }
  if (names != 0) engine->VelmoIdentifierHandleDelete(names);
  if (values != 0) engine->VelmoIdentifierHandleDelete(values);
}

// Makes the folder when stat cannot find it, for the owner alone. Only the last level is made, so
// a missing parent fails the start. For an existing path the owner's write bit decides.
void prepareTempFolder(const std::wstring& folder) {
  LOG4CXX_TRACE(libraryLogger(), "KYR_Initialize: setting temporary folder to '" << KYRCommon::wideStringToUtf8ForLog(folder) << "'");
  const std::string path = KYRCommon::wideStringToUtf8(folder);
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    if (::mkdir(path.c_str(), 0700) != 0)
      throw DLLException(MsgLib::message(KYRMSG_COMMON_ERRINIT_WS, folder.c_str()), 2000);
    return;
  }
  if ((status.st_mode & S_IWUSR) == 0)
    throw DLLException(MsgLib::message(KYRMSG_COMMON_ERRINIT_WSP, folder.c_str()), 2000);
}

void selectLanguage(int language) {
  try {
    MsgLib::selectLanguage(language);
  } catch (...) {
    // Back to language 0 before the message is looked up, so that the error text does not depend
    // on the language just refused.
    MsgLib::selectLanguage(0);
    throw DLLException(MsgLib::message(KYRMSG_COMMON_ERRINIT_LANG), 2000);
  }
}

// Takes the first of three ways that applies: a ticket handed over in an argument, a sign-in with
// the master credentials, or the password. An absent argument counts like an empty one. The
// start-up arguments must have been read before, as the first two ways depend on them.
void obtainTicket(DLLInstanceData& instance, const std::wstring& password, int environment, int userName) {
  std::wstring ticketBlock;
  std::wstring onBehalf;
  instance.findArgument(L"_kyr-ticket", ticketBlock);
  instance.findArgument(L"_kyr-secur", onBehalf);
  if (!ticketBlock.empty()) {
    LOG4CXX_DEBUG(libraryLogger(), "Get ticket: from memory");
    instance.setTicketFromSharedMemory(ticketBlock);
    LOG4CXX_DEBUG(libraryLogger(), "Got ticket: from memory");
  } else if (!onBehalf.empty()) {
    LOG4CXX_DEBUG(libraryLogger(), "Get ticket on behalf of " << KYRCommon::wideStringToUtf8ForLog(retrieveScalarString(environment)) << "/"
                                                       << KYRCommon::wideStringToUtf8ForLog(retrieveScalarString(userName)));
    std::wstring masterUser;
    std::wstring masterPassCode;
    std::string why;
    if (!KYRCommon::getComputerIdentity(masterUser, masterPassCode, KYRCommon::masterPassCodeFile(), &why)) {
      // Signing in without the pass code could only fail, and would hide the cause behind a refused sign-in.
      LOG4CXX_ERROR(libraryLogger(), "Get ticket on behalf of: " << why);
      std::wstring text = L"Get ticket on behalf of: the master pass code cannot be read";
      try {
        text = L"Get ticket on behalf of: " + KYRCommon::utf8StringToWide(why);
      } catch (const std::runtime_error&) {
        // A path that is no UTF-8 text: the ERROR line above shows it as it is.
      }
      throw DLLException(text, 2004);
    }
    instance.setMasterCredentials(L"ROOT", masterUser, masterPassCode);
    // Called to sign in now, so that a refusal fails the start; the returned ticket is not needed
    // here.
    instance.getTicket(false);
  } else {
    LOG4CXX_DEBUG(libraryLogger(), "Get ticket: user/pass");
    instance.setPassCode(password.c_str());
    instance.getTicket(false);
  }
}

int initializeSteps(const char* endPointText, const char* tempFolderText, const char* dllFolderText,
                    const char* logConfigFileText, int language, int environmentHandle, int userNameHandle,
                    const char* passwordText) {
  const std::wstring endPoint = convertArgument(endPointText);
  const std::wstring tempFolder = convertArgument(tempFolderText);
  const std::wstring dllFolder = convertArgument(dllFolderText);
  const std::wstring logConfigFile = convertArgument(logConfigFileText);
  // A failed start writes back what the model gave, whichever step it fails in: an emptied user name would
  // fail the next start too.
  TCHAR2OutHandle environment(environmentHandle, L"environment");
  environment = retrieveScalarString(environmentHandle);
  TCHAR2OutHandle userName(userNameHandle, L"userName");
  userName = retrieveScalarString(userNameHandle);
  const std::wstring password = convertArgument(passwordText);
  LOG4CXX_INFO(libraryLogger(), "KYR_Initialize( endPoint = '" << KYRCommon::wideStringToUtf8ForLog(endPoint) << "', tempFolder = '" << KYRCommon::wideStringToUtf8ForLog(tempFolder)
                                                         << "', dllFolder = '" << KYRCommon::wideStringToUtf8ForLog(dllFolder)
                                                         << "', logConfigFile = '" << KYRCommon::wideStringToUtf8ForLog(logConfigFile)
                                                         << "', environment = @out,  userName = @out, password = '"
                                                         << (password.empty() ? "" : "***") << "')");
  // A start on a running library ends the earlier session first, so the new one does not take over
  // its instance. The result is ignored: a failed end does not stop the start.
  if (DLLInstanceData::isInitialized()) finalizeLibrary();

  const Common::SmartPtr<DLLInstanceData> instance = DLLInstanceData::getOrCreateInstance();
  // Marked before the steps that can fail: finalizeLibrary does nothing for an instance that is
  // not initialised, and would leave a half-finished start standing.
  instance->setInitialized();

  LOG4CXX_INFO(libraryLogger(), "Installing VelmoDiscard event handler");
  // From here on a discard event ends the library, even during the steps below. Installing also
  // deletes a handler retired by an earlier discard.
  VelmoDiscardEventHandler::install();

  KYRClientParameters& parameters = instance->parameters();
  parameters.endPoint = endPoint;
  parameters.tempFolder = tempFolder;
  parameters.logConfigFile = logConfigFile;
  parameters.language = language;
  parameters.userData.environment = environment;
  parameters.userData.userName = userName;

  // Ahead of the steps that build messages, so that their errors come in the chosen language.
  selectLanguage(language);
  readStartupArguments(*instance);
  prepareTempFolder(tempFolder);
  instance->installCaseFileSystem();
  // Clears an error left on the instance before the sign-in begins.
  instance->setLastError(0, std::wstring());

  obtainTicket(*instance, password, environmentHandle, userNameHandle);
  // The model gets back the environment and user the instance holds after the sign-in, which need
  // not be the texts it passed.
  environment = instance->environment();
  userName = instance->userName();
  // Reached only after a successful sign-in, since a refused one throws above.
  startClientActivityLogging(*instance);
  instance->startMessageProcessing();

  LOG4CXX_DEBUG(libraryLogger(), "Successful return from KYR_Initialize");
  return 1;
}

// Stores a failure of finalising or interrupting as the instance's last error, while it is initialised.
void storeInstanceError(int code, const std::wstring& text) {
  // Looks for an instance without making one; when none is initialised, the failure is told by the
  // log alone.
  const Common::SmartPtr<DLLInstanceData> instance = DLLInstanceData::findInstance();
  if (instance && instance->initialized()) instance->setLastError(code, text);
}

// Runs the steps and passes on their result, or gives 0 after an exception. The two connection
// failures come first, so that they get the fixed time-out text before a broader handler can take
// them. A UserException keeps its own code; the others are stored as 2003.
template <class Steps>
int guardedShutdown(Steps steps) {
  try {
    return steps();
  } catch (const DORVI::ConnectionLostException&) {
    storeInstanceError(2003, kConnectionTimeOutText);
    LOG4CXX_ERROR(libraryLogger(), "ConnectionLostException: " << KYRCommon::wideStringToUtf8ForLog(kConnectionTimeOutText));
  } catch (const DORVI::TimeOutException&) {
    storeInstanceError(2003, kConnectionTimeOutText);
    LOG4CXX_ERROR(libraryLogger(), "TimeoutException: " << KYRCommon::wideStringToUtf8ForLog(kConnectionTimeOutText));
  } catch (const DORVI::UserException& e) {
    storeInstanceError(e.getErrorCode(), e.whatW());
    LOG4CXX_ERROR(libraryLogger(), "Service Exception: " << KYRCommon::wideStringToUtf8ForLog(e.whatW()));
  } catch (const std::exception& e) {
    std::wstring text;
    // The conversion can throw too, and the handlers beside this one would not catch that: it
    // would escape to the caller.
    try {
      text = KYRCommon::localCharsToWide(e.what());
    } catch (...) {
      text = L"unexpected standard exception";
    }
    storeInstanceError(2003, text);
    LOG4CXX_ERROR(libraryLogger(), "Exception: " << e.what());
  } catch (...) {
    const std::wstring text = MsgLib::message(KYRMSG_CLI_ERRFIN);
    storeInstanceError(2003, text);
    LOG4CXX_ERROR(libraryLogger(), "Exception: " << KYRCommon::wideStringToUtf8ForLog(text));
  }
  return 0;
}

}  // namespace

// Lends other exports the same error handling; the body's own return value is passed through.
int guardedInstanceExport(const std::function<int()>& body) { return guardedShutdown(body); }

int initializeLibrary(const char* endPoint, const char* tempFolder, const char* dllFolder, const char* logConfigFile,
                      int language, int environment, int userName, const char* password) {
  LOG4CXX_INFO(libraryLogger(), "KYR_Initialize");
  try {
    return initializeSteps(endPoint, tempFolder, dllFolder, logConfigFile, language, environment, userName, password);
  } catch (const DORVI::Exception& e) {
    LOG4CXX_ERROR(libraryLogger(), "Service Exception: " << KYRCommon::wideStringToUtf8ForLog(e.whatW()));
    // Stored statically, because finalizeLibrary below releases the instance and an error kept
    // there would go with it. The exception's own code is not kept: the model reads 2007 with the
    // exception's text.
    setStaticLastError(2007, e.whatW());
  } catch (const std::exception& e) {
    LOG4CXX_ERROR(libraryLogger(), "std::exception: " << e.what());
    setStaticLastError(2007, L"unexpected standard exception");
  } catch (...) {
    const std::wstring text = MsgLib::message(KYRMSG_CLI_ERRINIT);
    LOG4CXX_ERROR(libraryLogger(), "Exception: " << KYRCommon::wideStringToUtf8ForLog(text));
    setStaticLastError(2003, text);
  }
  // Also reached when an argument fails to convert, before the earlier session was ended; a
  // session still running then ends here.
  finalizeLibrary();
  return 0;
}

// Gives 1 at once when nothing is initialised, so a KYR_Finalize after a discard event succeeds.
// Work that uses the connection stops before the connection does, and the instance goes after
// both. A step that throws skips the rest and gives 0.
int finalizeLibrary() {
  LOG4CXX_INFO(libraryLogger(), "KYR_Finalize");
  return guardedShutdown([] {
    if (!DLLInstanceData::isInitialized()) return 1;
    stopAllTunnelsIgnoringErrors();
    stopClientActivityLogging();  // its final report goes out while the connection stands
    const Common::SmartPtr<DLLInstanceData> instance = DLLInstanceData::getInstance();
    instance->stopMessageProcessing();
    instance->shutdownConnection(true);
    DLLInstanceData::releaseInstance();
    LOG4CXX_INFO(libraryLogger(), "Uninstalling VelmoDiscard event handler");
    // When the discard event brought us here, the handler has already left the slot, so this does
    // not delete the one that is running.
    VelmoDiscardEventHandler::remove();
    return 1;
  });
}

// Shorter than finalizeLibrary: tunnels are not stopped and the discard handler stays installed. A
// discard event that follows finds nothing initialised and only retires the handler; the next
// start replaces one still in place.
int interruptLibrary() {
  LOG4CXX_INFO(libraryLogger(), "KYR_Interrupt");
  return guardedShutdown([] {
    if (!DLLInstanceData::isInitialized()) return 1;
    // The instance goes: the logging that reports through it ends first, never on its own thread.
    stopClientActivityLogging();
    DLLInstanceData::getInstance()->stopMessageProcessing();
    DLLInstanceData::getInstance()->shutdownConnection(false);
    DLLInstanceData::releaseInstance();
    return 1;
  });
}

int isLibraryInitialized() { return DLLInstanceData::isInitialized() ? 1 : 0; }

int isLibraryConnected() {
  try {
    // Makes the instance when there is none but does not mark it initialised, so asking does not
    // count as a start.
    return DLLInstanceData::getOrCreateInstance()->IsConnected() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// Reads the instance's error while one is initialised, else the static one, which is where a
// failed start leaves its text. A failure in here gives 0 and is not stored, so the error being
// asked for survives.
int getLibraryLastError(int* error, int description) {
  LOG4CXX_TRACE(libraryLogger(), "KYR_GetLastError");
  try {
    TCHAR2OutHandle_AssureHandle text(description, L"description");
    if (error == nullptr) throw DLLException(MsgLib::message(KYRMSG_CLI_INVARG_OUT, L"error"), 2000);
    int code = 0;
    std::wstring message;
    const Common::SmartPtr<DLLInstanceData> instance = DLLInstanceData::findInstance();
    if (instance && instance->initialized()) {
      instance->getLastError(code, message);
    } else {
      getStaticLastError(code, message);
    }
    *error = code;
    // The code is already written by now: if storing the text throws, the caller gets 0 with the
    // code set.
    text = message;
    return 1;
  } catch (...) {
    return 0;
  }
}

// Can come before KYR_Initialize, which then takes up the same instance. Returns 0 in every case,
// also when an exception was swallowed, so the result tells the caller nothing.
int setLibraryConnection(DORVI::ICore* core, const wchar_t* uri) {
  try {
    DLLInstanceData::getOrCreateInstance()->setConnection(core, uri);
  } catch (...) {
  }
  return 0;
}

}  // namespace client
}  // namespace velmokyr
