// A library apart from libdorvi.so whose only job is to throw the library's exceptions, so tests can show
// that a catch in a third module (the test program) matches them by their bases.
#include "DORVI/Exception.h"
#include "DORVI/Export.h"

extern "C" DORVI_API void dorviTestThrowRemoteNullPointer(const char* text) {
  throw DORVI::RemoteNullPointerException(text, false);
}

extern "C" DORVI_API void dorviTestThrowUser(int code, const wchar_t* text) {
  throw DORVI::UserException(code, text, false);
}

extern "C" DORVI_API void dorviTestThrowTimeOut(const char* text) { throw DORVI::TimeOutException(text, false); }
