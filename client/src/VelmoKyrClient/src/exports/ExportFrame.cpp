/*
 * Supplies the pieces that exports use inside runExport: argument checks that throw, conversions,
 * and the recording and logging of failures. A check simply throws, and the frame turns the
 * exception into the last error and the result 0, so these helpers need no error results of their
 * own.
 */
#include "exports/ExportFrame.h"

#include <log4cxx/logger.h>

#include "KYRCommon/ArgumentTexts.h"
#include "KYRCommon/ClientExceptions.h"
#include "KYRCommon/LastError.h"
#include "KYRCommon/MsgLib.h"
#include "KYRCommon/PathBuilder.h"
#include "KYRCommon/TextConversion.h"
#include "common/TextConversion.h"
#include "link/ClientLoggers.h"
#include "model/ModelInterface.h"

namespace velmokyr {
namespace client {

std::wstring localWide(const char* text) {
  // The last error must say something even when the locale cannot read all of the text.
  return Common::localToWide(text != nullptr ? text : "", Common::BadText::Replace);
}

void recordExportError(int code, const std::wstring& text) {
  const Common::SmartPtr<DLLInstanceData> instance = DLLInstanceData::findInstance();
  // Without an initialised instance there is nowhere to keep the error, and the logged event is
  // then its only trace.
  if (instance && instance->initialized()) instance->setLastError(code, text);
}

void logExportError(const std::string& text) { LOG4CXX_ERROR(libraryLogger(), text); }
void logExportError(const std::wstring& text) { LOG4CXX_ERROR(libraryLogger(), KYRCommon::wideStringToUtf8(text)); }

const std::wstring& connectionTroubleText() {
  static const std::wstring text = kConnectionTimeOutText;
  return text;
}

std::wstring catalogueText(int message) { return MsgLib::message(message); }

void requireText(const std::wstring& value, const wchar_t* name) {
  if (value.empty()) throw DLLException(MsgLib::message(KYRMSG_CLI_INVARG, name), 2000);
}

void requireHandle(int handle, const wchar_t* name) {
  if (handle == 0) throw DLLException(MsgLib::message(KYRMSG_CLI_INVARG, name), 2000);
}

std::wstring requiredArgument(const char* text, const wchar_t* name) {
  std::wstring value = convertArgument(text);
  requireText(value, name);
  return value;
}

std::vector<velmokyr::authentication::KYREntityAuthorization> authorizationWithOwner(const std::wstring& text) {
  std::vector<velmokyr::authentication::KYREntityAuthorization> list;
  // The user's entity is handed over as a callback. For user 42, "#3+10" yields entity 10 with
  // rights 3 and then 42 with 7, while "#1-42" yields only the denial.
  KYRCommon::parseAuthorizationText(text, list, true, [] {
    return static_cast<int>(DLLInstanceData::getInstance()->getCurrentUser().entity);
  });
  return list;
}

ObjectPlace objectPlace(const char* pathText, const char* separatorText, const char* labelText) {
  ObjectPlace place;
  place.path = convertArgument(pathText);
  // The path is checked before the label is even converted, so when both are empty the error names
  // the path. The separator may be empty.
  requireText(place.path, L"path");
  place.separator = convertArgument(separatorText);
  place.label = convertArgument(labelText);
  requireText(place.label, L"label");
  return place;
}

std::vector<std::wstring> pathSegments(const std::wstring& path) {
  PathBuilder builder(path);
  // Parsing fills the segments and must come before they are read. Its std::runtime_error carries
  // no code, so runExport records it under the family's failure code.
  builder.parse();
  return builder.getSegments();
}

}  // namespace client
}  // namespace velmokyr
