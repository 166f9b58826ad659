#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "velmoifc/DynamicLib.h"
#include "velmoifc/iVelmoT.h"

namespace velmoifc_2_21 {

// The engine build a lookup found.
using EngineVariant = int;
inline constexpr EngineVariant kNoEngine = 0;
inline constexpr EngineVariant kEngine314 = 1;
inline constexpr EngineVariant kEngine313Ansi = 2;
inline constexpr EngineVariant kEngine313Unicode = 3;

// One process-wide object per flavour: the current code page, UTF-8, and wide text. The first call for a
// flavour that finds an engine makes its object; every later call returns it whatever its arguments. A
// call that finds no engine returns null and caches nothing; so does one whose construction throws (the
// exception reaches the caller).
//
// searchLoaded: look among the libraries already loaded into the process first. folder: the folder to load
// the engine from when it is not loaded (null or empty: the folder of the module that holds the binding).
// Thread: safe from any thread; concurrent first calls make one object.
iVelmoT<char>* GetIVelmoA_CCP(bool searchLoaded, const char* folder);
iVelmoT<char>* GetIVelmoA_UTF8(bool searchLoaded, const char* folder);
iVelmoT<wchar_t>* GetIVelmoW(bool searchLoaded, const char* folder);
// A new wide object of its own (not cached) when the lookup finds the newest build; empty otherwise.
std::shared_ptr<iVelmoT<wchar_t>> CreateSharedIVelmoW(bool searchLoaded, const char* folder);

// The lookup: sets `name` to the engine library's full path.
EngineVariant FindVelmoLibrary(bool searchLoaded, const char* folder, std::string& name);
// The first loaded library, in load order, whose file name is exactly "libvelmo3.dll" or "libvelmo.dll"
// (without regard to case).
EngineVariant FindLoadedVelmoLibrary(std::string& name);
// "libvelmo3.dll", then "libvelmo.dll", in `folder`, each probed by loading that full path.
EngineVariant LoadVelmoLibraryByName(const char* folder, std::string& name);

// Whether the library's version table describes a Unicode build ("FileDescription" holds "Unicode");
// false when the table cannot be read.
bool IsUnicodeVelmoLibrary(const std::string& path);
bool IsUnicodeVelmoModule(const velmoifc_Common::DynamicLib& module);
// One value of the US-English string table (040904b0) of the library's version table. Throws
// std::runtime_error "Unable to get dll version info size." (no table), "Unable to get dll version info"
// (an empty table) or "Unable to get property from dll version info." (no such value).
std::string ReadVersionInfoString(const std::string& path, const std::string& valueName);
// The event-hub library beside an engine library: the engine's folder and "SignalHub.dll". Throws
// std::runtime_error "libvelmo not found" when the engine's file name holds no "libvelmo".
std::string SignalHubLibraryPath(const std::string& enginePath);

// The factory behind the getters. The process has one (made on first use, releasing its objects at exit);
// tests may make their own.
class InterfaceFactory {
public:
  InterfaceFactory() = default;
  ~InterfaceFactory();
  InterfaceFactory(const InterfaceFactory&) = delete;
  InterfaceFactory& operator=(const InterfaceFactory&) = delete;

  iVelmoT<char>* currentCodePage(bool searchLoaded, const char* folder);
  iVelmoT<char>* utf8(bool searchLoaded, const char* folder);
  iVelmoT<wchar_t>* wide(bool searchLoaded, const char* folder);

  static InterfaceFactory& instance();

private:
  template <class C>
  struct Cache {
    std::mutex lock;
    std::atomic<iVelmoT<C>*> object{nullptr};
  };
  template <class C, class Make>
  iVelmoT<C>* get(Cache<C>& cache, bool searchLoaded, const char* folder, Make make);

  Cache<char> currentCodePage_;
  Cache<char> utf8_;
  Cache<wchar_t> wide_;
};

}  // namespace velmoifc_2_21
