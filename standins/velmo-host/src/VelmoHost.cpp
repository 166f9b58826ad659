/*
 * Plays the modelling system around a client library: it loads an engine and then the client,
 * fills the engine's model, calls client exports by name and reads results back from the engine.
 * The constructor settles two facts the other methods depend on: unicode_, whether texts go to the
 * engine wide or narrow, and wideEntries_, whether the wide entry points carry a "W" suffix. Each
 * function is looked up by name when it is used and cast to the signature written at the call, so
 * those signatures must match the libraries exactly. Identifiers must be defined before a handle
 * on them can be created, and values are assigned and read through such handles.
 */
#include "VelmoHost.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <clocale>
#include <cstdlib>
#include <stdexcept>

#include "common/TextConversion.h"
#include "standin/EngineLog.h"
#include "velmoifc/EngineTypes.h"
#include "velmoifc/InterfaceFactory.h"

namespace velmohost {

namespace {

static_assert(sizeof(void*) == 8 && sizeof(std::intptr_t) == 8, "the generic call passes 64-bit slots");

// Stand-in names in the model's texts are UTF-8; the engine receives them wide or in the current code page.
std::wstring wideFrom(const std::string& utf8) {
  // The converter's exception is turned into std::runtime_error here and in utf8From(), so callers
  // meet one kind of failure.
  try {
    return Common::localToWide(utf8);
  } catch (const Common::CharSetConverter::Exception&) {
    throw std::runtime_error("not UTF-8: " + utf8);
  }
}

std::string utf8From(const std::wstring& wide) {
  try {
    return Common::wideToLocal(wide);
  } catch (const Common::CharSetConverter::Exception&) {
    throw std::runtime_error("text not representable");
  }
}

bool exists(const std::string& path) {
  struct stat s {};
  return ::stat(path.c_str(), &s) == 0;
}

void* load(const std::string& path) {
  // Never unloaded: the client library's threads keep running until the process ends.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) throw std::runtime_error("cannot load " + path + ": " + ::dlerror());
  return handle;
}

// A library that was never loaded is reported like a missing name, so callers need no null check
// of their own.
void* symbol(void* library, const char* name) {
  void* p = library ? ::dlsym(library, name) : nullptr;
  if (p == nullptr) throw std::runtime_error(std::string("missing: ") + name);
  return p;
}

}  // namespace

EngineText::EngineText(const std::string& utf8, bool wide) : wide_(wide) {
  if (wide) {
    wideText_ = wideFrom(utf8);
  } else {
    // The narrow engine takes the current code page; the tests and the demo run under UTF-8.
    narrowText_ = utf8;
  }
}

// For wide text the pointer really addresses wchar_t; only its type says char, so that one
// signature serves both kinds. It is valid while this object lives and stays in place, and for an
// empty text it points at the terminator.
char* EngineText::get() {
  return wide_ ? reinterpret_cast<char*>(&wideText_[0]) : &narrowText_[0];
}

VelmoHost::VelmoHost(const std::string& folder, const std::string& clientLibrary) {
  // Takes the character set from the environment for the whole process; a C++ program otherwise
  // starts in the "C" locale.
  std::setlocale(LC_CTYPE, "");
  // The modelling system's libraries are known by their full paths.
  char* resolved = ::realpath(folder.c_str(), nullptr);
  if (resolved == nullptr) throw std::runtime_error("no engine folder " + folder);
  const std::string engineFolder = resolved;
  // realpath() allocated this buffer with malloc, and engineFolder already holds a copy.
  std::free(resolved);
  const std::string newest = engineFolder + "/libvelmo3.dll";
  const std::string older = engineFolder + "/libvelmo.dll";
  // The newest engine wins when both are in the folder. Its hub is optional: without one hub_
  // stays null and hubHook() turns to the engine.
  if (exists(newest)) {
    engine_ = load(newest);
    unicode_ = true;
    if (exists(engineFolder + "/SignalHub.dll")) hub_ = load(engineFolder + "/SignalHub.dll");
    // The newest engines name their wide-text entry points apart, whether or not a hub comes with them.
    wideEntries_ = ::dlsym(engine_, "VelmoIdentifierHandleCreateW") != nullptr;
  } else {
    // No check beforehand: when neither engine exists, this load throws. wideEntries_ stays false
    // on this path, so an older engine with wide text is still called by the names without "W".
    engine_ = load(older);
    unicode_ = velmoifc_2_21::IsUnicodeVelmoLibrary(older);
  }
  // Loaded last, so the engine is already in the process when the client's own initialisation
  // runs.
  client_ = load(clientLibrary);
}

void* VelmoHost::exportAddress(const char* name) const { return symbol(client_, name); }
void* VelmoHost::engineHook(const char* name) const { return symbol(engine_, name); }
void* VelmoHost::hubHook(const char* name) const { return symbol(hub_ ? hub_ : engine_, name); }

// Turns each argument into one integer slot, calls the export with all twelve slots, then collects
// what it wrote. Texts and output ints live in local vectors, so an export must not keep their
// addresses after it returns.
int VelmoHost::call(const std::string& name, const std::vector<Argument>& arguments, std::vector<int>* outs) {
  constexpr size_t kSlots = 12;
  if (arguments.size() > kSlots) throw std::runtime_error("too many arguments for " + name);
  std::vector<EngineText> texts;
  // The slots hold addresses into these elements. Without the reservation a later push_back could
  // move them, and a short text stored inside its object would move too, leaving earlier slots
  // dangling.
  texts.reserve(arguments.size());
  // One int per argument, not per output, so that slot i and written[i] share an index; outputs
  // the export leaves alone read as 0.
  std::vector<int> written(arguments.size(), 0);
  std::intptr_t slots[kSlots] = {};
  for (size_t i = 0; i < arguments.size(); ++i) {
    const Argument& a = arguments[i];
    switch (a.kind) {
      case Argument::Int:
        // The value is cut to 32 bits and then sign-extended: -1 fills the slot with ones, and
        // 4294967297 arrives as 1.
        slots[i] = static_cast<std::intptr_t>(static_cast<int>(a.value));
        break;
      case Argument::Text:
        texts.push_back(text(a.text));
        slots[i] = reinterpret_cast<std::intptr_t>(texts.back().get());
        break;
      case Argument::IntOut:
        slots[i] = reinterpret_cast<std::intptr_t>(&written[i]);
        break;
      case Argument::Null:
        slots[i] = 0;
        break;
    }
  }
  // Ints and pointers travel in 64-bit slots in this platform's calling convention, so one shape serves
  // every export whose arguments are ints, texts and int pointers; unused slots are ignored by the callee.
  using Generic = int(std::intptr_t, std::intptr_t, std::intptr_t, std::intptr_t, std::intptr_t, std::intptr_t,
                      std::intptr_t, std::intptr_t, std::intptr_t, std::intptr_t, std::intptr_t, std::intptr_t);
  auto* f = reinterpret_cast<Generic*>(exportAddress(name.c_str()));
  const int result = f(slots[0], slots[1], slots[2], slots[3], slots[4], slots[5], slots[6], slots[7], slots[8],
                       slots[9], slots[10], slots[11]);
  if (outs != nullptr) {
    // Only outputs are passed on, in argument order: for int, out, text, out the result is
    // written[1] and then written[3].
    outs->clear();
    for (size_t i = 0; i < arguments.size(); ++i)
      if (arguments[i].kind == Argument::IntOut) outs->push_back(written[i]);
  }
  return result;
}

void VelmoHost::resetModel() { reinterpret_cast<void (*)()>(engineHook("StandIn_Reset"))(); }

// Asks the engine for a handle on an identifier that is already defined. The two branches differ
// only in character type and entry point, and a result other than 1 counts as failure.
int VelmoHost::handleOf(const std::string& name) {
  std::int32_t handle = 0;
  int result;
  if (unicode_) {
    const std::wstring wide = wideFrom(name);
    auto create = reinterpret_cast<int (*)(const wchar_t*, std::int32_t*, std::int32_t*, std::int32_t, std::int32_t*)>(
        engineHook(wideEntries_ ? "VelmoIdentifierHandleCreateW" : "VelmoIdentifierHandleCreate"));
    result = create(wide.c_str(), nullptr, nullptr, 0, &handle);
  } else {
    auto create = reinterpret_cast<int (*)(const char*, std::int32_t*, std::int32_t*, std::int32_t, std::int32_t*)>(
        engineHook("VelmoIdentifierHandleCreate"));
    result = create(name.c_str(), nullptr, nullptr, 0, &handle);
  }
  if (result != 1) throw std::runtime_error("no identifier " + name);
  return handle;
}

// A null tuple addresses a scalar identifier; otherwise it points at the element number to assign.
void VelmoHost::assign(int handle, const std::int32_t* tuple, const std::string& utf8) {
  int result;
  if (unicode_) {
    std::wstring wide = wideFrom(utf8);
    // The length counts characters without the terminator, so "é" has length 1 here but 2 in the
    // narrow branch, where UTF-8 bytes are counted.
    velmoifc_2_21::StringRecordT<wchar_t> record{static_cast<std::int32_t>(wide.size()), &wide[0]};
    auto f = reinterpret_cast<int (*)(std::int32_t, const std::int32_t*, velmoifc_2_21::StringRecordT<wchar_t>*)>(
        engineHook(wideEntries_ ? "VelmoValueAssignW" : "VelmoValueAssign"));
    result = f(handle, tuple, &record);
  } else {
    std::string narrow = utf8;
    velmoifc_2_21::StringRecordT<char> record{static_cast<std::int32_t>(narrow.size()), &narrow[0]};
    auto f = reinterpret_cast<int (*)(std::int32_t, const std::int32_t*, velmoifc_2_21::StringRecordT<char>*)>(
        engineHook("VelmoValueAssign"));
    result = f(handle, tuple, &record);
  }
  if (result != 1) throw std::runtime_error("cannot assign to an identifier");
}

// The hook takes the name in both encodings whatever the engine uses. Its result is not looked at;
// a definition that did not take effect shows when handleOf() finds no identifier.
int VelmoHost::defineString(const std::string& name, const std::string& value) {
  const std::wstring wide = wideFrom(name);
  reinterpret_cast<int (*)(const char*, const wchar_t*, std::int32_t, std::int32_t, std::int32_t)>(
      engineHook("StandIn_DefineIdentifier"))(name.c_str(), wide.c_str(), 0, 4, 0);
  const int handle = handleOf(name);
  assign(handle, nullptr, value);
  return handle;
}

int VelmoHost::defineNumber(const std::string& name) {
  const std::wstring wide = wideFrom(name);
  reinterpret_cast<int (*)(const char*, const wchar_t*, std::int32_t, std::int32_t, std::int32_t)>(
      engineHook("StandIn_DefineIdentifier"))(name.c_str(), wide.c_str(), 0, 1, 0);
  return handleOf(name);
}

// The record tells the engine how much room there is. The buffer starts as zeros and is read up to
// the first zero, so "abc" comes back as 3 characters, not 4096.
std::string VelmoHost::stringValue(int handle) {
  constexpr std::int32_t kCapacity = 4096;
  if (unicode_) {
    std::wstring buffer(kCapacity, L'\0');
    velmoifc_2_21::StringRecordT<wchar_t> record{kCapacity, &buffer[0]};
    auto f = reinterpret_cast<int (*)(std::int32_t, const std::int32_t*, velmoifc_2_21::StringRecordT<wchar_t>*)>(
        engineHook(wideEntries_ ? "VelmoValueRetrieveW" : "VelmoValueRetrieve"));
    if (f(handle, nullptr, &record) != 1) throw std::runtime_error("cannot read an identifier");
    return utf8From(buffer.c_str());
  }
  std::string buffer(kCapacity, '\0');
  velmoifc_2_21::StringRecordT<char> record{kCapacity, &buffer[0]};
  auto f = reinterpret_cast<int (*)(std::int32_t, const std::int32_t*, velmoifc_2_21::StringRecordT<char>*)>(
      engineHook("VelmoValueRetrieve"));
  if (f(handle, nullptr, &record) != 1) throw std::runtime_error("cannot read an identifier");
  return buffer.c_str();
}

// Rebuilds the whole set from the map at each call, so the caller passes all arguments, not just
// new ones. Names are joined with newlines and so must not contain any.
void VelmoHost::setStartupArguments(const std::map<std::string, std::string>& arguments) {
  std::string narrowNames;
  std::wstring wideNames;
  for (const auto& entry : arguments) {
    narrowNames += entry.first + "\n";
    wideNames += wideFrom(entry.first) + L"\n";
  }
  reinterpret_cast<int (*)(const char*, const wchar_t*, const char*, const wchar_t*)>(engineHook("StandIn_DefineSet"))(
      "kyr::CommandLineArguments", L"kyr::CommandLineArguments", narrowNames.c_str(), wideNames.c_str());
  reinterpret_cast<int (*)(const char*, const wchar_t*, std::int32_t, std::int32_t, std::int32_t)>(
      engineHook("StandIn_DefineIdentifier"))("kyr::ReadArguments", L"kyr::ReadArguments", 0, 4, 1);
  // The set is defined first, because here it becomes the domain that indexes the parameter's
  // values.
  if (reinterpret_cast<int (*)(const char*, const char*, std::int32_t, const char*)>(
          engineHook("StandIn_SetIdentifierDomain"))("kyr::ReadArguments", "kyr::CommandLineArguments", -1,
                                                     nullptr) != 1)
    throw std::runtime_error("cannot give the start-up arguments their set");
  const int values = handleOf("kyr::ReadArguments");
  // Elements are numbered from 1 in the map's sorted order, the same order in which the names were
  // joined. With "b" and "a" given, "a" is element 1 and "b" element 2, so each value meets its
  // name.
  std::int32_t element = 1;
  for (const auto& entry : arguments) {
    assign(values, &element, entry.second);
    ++element;
  }
  // This handle served only the assignments above, unlike those defineString() and defineNumber()
  // hand to their callers.
  reinterpret_cast<int (*)(std::int32_t)>(engineHook("VelmoIdentifierHandleDelete"))(values);
}

int VelmoHost::raiseDiscard() { return reinterpret_cast<int (*)()>(hubHook("StandIn_RaiseDiscard"))(); }

// Texts go wide whatever unicode_ says. The temporary strings live until the full expression ends,
// so their pointers hold throughout the call.
int VelmoHost::raiseSolverInfo(const std::string& name, const std::string& version, int kind) {
  return reinterpret_cast<int (*)(const wchar_t*, const wchar_t*, int)>(hubHook("StandIn_RaiseSolverInfo"))(
      wideFrom(name).c_str(), wideFrom(version).c_str(), kind);
}

std::vector<std::string> VelmoHost::engineLog() {
  return standin::engineLogLines(reinterpret_cast<int (*)(char*, int)>(engineHook("StandIn_CopyLog")));
}

}  // namespace velmohost
