#include "startup/LaunchOptions.h"

#include "KYRCommon/TextConversion.h"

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

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

}  // namespace

std::wstring percentDecode(const std::wstring& value) {
  const std::string bytes = KYRCommon::wideStringToUtf8ForLog(value);
  std::string decoded;
  for (size_t k = 0; k < bytes.size(); ++k) {
    const char c = bytes[k];
    if (c == '+') {
      decoded += ' ';
    } else if (c == '%' && k + 2 < bytes.size()) {
      decoded += static_cast<char>(hexDigit(bytes[k + 1]) << 4 | hexDigit(bytes[k + 2]));
      k += 2;
    } else {
      decoded += c;
    }
  }
  const size_t end = decoded.find('\0');
  if (end != std::string::npos) decoded.resize(end);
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
