/*
 * Builds exception texts of the form "text/detail [error code]." and passes them with the code to
 * DORVI::UserException; the narrow form takes no detail, and DLLException is a ServiceException
 * without one.
 */
#include "KYRCommon/ClientExceptions.h"

std::wstring formatErrorMessage(int code, const wchar_t* text, const wchar_t* detail) {
  std::wstring result = text ? text : L"";
  // Only a null detail drops the slash; an empty one keeps it, as in "a/ [error 7]."
  if (detail) {
    result += L'/';
    result += detail;
  }
  result += L" [error ";
  result += std::to_wstring(code);
  result += L"].";
  return result;
}

std::string formatErrorMessageA(int code, const char* text) {
  std::string result = text ? text : "";
  result += " [error ";
  result += std::to_string(code);
  result += "].";
  return result;
}

ServiceException::ServiceException(int code, const char* text)
    : DORVI::UserException(code, formatErrorMessageA(code, text).c_str(), false) {}

ServiceException::ServiceException(int code, const wchar_t* text, const wchar_t* detail)
    : DORVI::UserException(code, formatErrorMessage(code, text, detail).c_str(), true) {}

DLLException::DLLException(const wchar_t* message, int code) : ServiceException(code, message, nullptr) {}

DLLException::DLLException(const std::wstring& message, int code) : ServiceException(code, message.c_str(), nullptr) {}
