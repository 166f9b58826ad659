#pragma once

#include <string>

#include "DORVI/Exception.h"

// The texts the client exceptions carry: text, "/" and the detail when there is one (an empty detail still
// adds the "/"), then " [error <code>]." with the code in decimal and its sign. A null text counts as empty.
std::wstring formatErrorMessage(int code, const wchar_t* text, const wchar_t* detail);
std::string formatErrorMessageA(int code, const char* text);

// A failure of the client layer with a code. The code is also the code an export stores as its last error,
// together with the whole text, code suffix included.
class ServiceException : public DORVI::UserException {
public:
  // Not logged.
  ServiceException(int code, const char* text);
  // Logged once at construction on the remote-invocation library's exception logger. `detail` may be null.
  ServiceException(int code, const wchar_t* text, const wchar_t* detail);
};

// A failure of the client library itself: mostly code 2000 with a formatted catalogue message. Logged at
// construction like the wide ServiceException.
class DLLException : public ServiceException {
public:
  DLLException(const wchar_t* message, int code);
  DLLException(const std::wstring& message, int code);
};
