#include "startup/LaunchOptions.h"

#include "KYRCommon/TextConversion.h"
#include "args/ArgumentDecoding.h"

namespace KYRLauncher {

const wchar_t* const kOptEndpoint = L"--endpoint";
const wchar_t* const kOptTicket = L"--ticket";
const wchar_t* const kOptLogConfig = L"--logcfg";
const wchar_t* const kOptEnvironment = L"--environment";
const wchar_t* const kOptUsername = L"--username";
const wchar_t* const kOptPassword = L"--password";
const wchar_t* const kOptModelName = L"--modelname";
const wchar_t* const kOptModelVersion = L"--modelversion";
const wchar_t* const kOptLogonAD = L"--logonAD";
const wchar_t* const kOptWebLinkVersion = L"--weblinkversion";
const wchar_t* const kOptPasswordFile = L"--password-file";
const wchar_t* const kOptTicketFile = L"--ticket-file";
const wchar_t* const kOptAllowPlainLogon = L"--allowPlainLogon";

std::wstring percentDecode(const std::wstring& value) {
  std::string decoded = KYRCommon::urlDecode(KYRCommon::wideStringToUtf8ForLog(value));
  const size_t end = decoded.find('\0');
  if (end != std::string::npos) decoded.resize(end);
  // Unlike the session host, a value that decodes to no UTF-8 text is dropped as a whole: a name or
  // password with replacement characters in it would only fail later, further from its cause.
  try {
    return KYRCommon::utf8StringToWide(decoded);
  } catch (const std::exception&) {
    return std::wstring();
  }
}

std::wstring optionValue(const OptionSource& options, const std::wstring& word) {
  const std::wstring value = options.value(word);
  if (value.find(L'%') == std::wstring::npos) return value;
  return percentDecode(value);
}

}  // namespace KYRLauncher
