#include "StandInEngine.h"

#include <sstream>
#include <stdexcept>

#include "standin/EngineLog.h"
#include "testing/LogCapture.h"

namespace velmotest {

std::string standInFolder(const std::string& build) { return kyrtest::binaryDir() + "/standins/engine/" + build; }

// rfind with start position 0 can match only at the beginning, so it serves as a prefix test:
// "v314aonly" gives ".../v314aonly/libvelmo3.dll", while "v313uni" finds nothing and gives
// ".../v313uni/libvelmo.dll".
std::string standInEngine(const std::string& build) {
  return standInFolder(build) + (build.rfind("v314", 0) == 0 ? "/libvelmo3.dll" : "/libvelmo.dll");
}

// The load result is not checked here; loaded() reports it.
StandInEngine::StandInEngine(const std::string& path) : lib_(path.c_str()) {}

// F must repeat the export's exact signature, because the cast from void* is unchecked and a
// mismatch would compile. The template is defined in this source file, which suffices while its
// callers are here too; an inline caller in the header would need the definition there.
template <class F>
F StandInEngine::hook(const char* name) const {
  void* p = lib_.getProcAddress(name);
  // The lookup happens per call, so a library lacking one hook fails only in the member that uses
  // it, with the hook's name in the message.
  if (p == nullptr) throw std::runtime_error(std::string("stand-in hook missing: ") + name);
  return reinterpret_cast<F>(p);
}

void StandInEngine::reset() { hook<void (*)()>("StandIn_Reset")(); }

std::vector<std::string> StandInEngine::log() const {
  return standin::engineLogLines(hook<int (*)(char*, int)>("StandIn_CopyLog"));
}

// Fetches and splits the whole log for one line, so call log() once when several lines are needed.
std::string StandInEngine::lastCall() const {
  const auto lines = log();
  return lines.empty() ? std::string() : lines.back();
}

std::uintptr_t StandInEngine::lastArgument(int index) const {
  return hook<std::uintptr_t (*)(int)>("StandIn_LastArgument")(index);
}

void StandInEngine::setResult(const char* entry, std::int32_t result) {
  hook<void (*)(const char*, std::int32_t)>("StandIn_SetResult")(entry, result);
}

void StandInEngine::setOutInt(const char* entry, std::int32_t value) {
  hook<void (*)(const char*, std::int32_t)>("StandIn_SetOutInt")(entry, value);
}

void StandInEngine::setText(const char* entry, const char* narrow, const wchar_t* wide) {
  hook<void (*)(const char*, const char*, const wchar_t*)>("StandIn_SetText")(entry, narrow, wide);
}

void StandInEngine::setProcedureArguments(int count) {
  hook<void (*)(int)>("StandIn_SetProcedureArguments")(count);
}

void StandInEngine::defineIdentifier(const char* narrow, const wchar_t* wide, std::int32_t type,
                                     std::int32_t storage, std::int32_t dimension) {
  hook<int (*)(const char*, const wchar_t*, std::int32_t, std::int32_t, std::int32_t)>("StandIn_DefineIdentifier")(
      narrow, wide, type, storage, dimension);
}

void StandInEngine::defineSet(const char* narrow, const wchar_t* wide, const char* elements,
                              const wchar_t* wideElements) {
  hook<int (*)(const char*, const wchar_t*, const char*, const wchar_t*)>("StandIn_DefineSet")(narrow, wide, elements,
                                                                                             wideElements);
}

void StandInEngine::addError(std::int32_t severity, const char* narrow, const wchar_t* wide) {
  hook<void (*)(std::int32_t, const char*, const wchar_t*)>("StandIn_AddError")(severity, narrow, wide);
}

void StandInEngine::defineProcedure(const char* narrow, const wchar_t* wide, const std::vector<std::int32_t>& prototype,
                                    std::int32_t result) {
  hook<int (*)(const char*, const wchar_t*, int, const std::int32_t*, std::int32_t)>("StandIn_DefineProcedure")(
      narrow, wide, static_cast<int>(prototype.size()), prototype.data(), result);
}

int StandInEngine::procedureRuns(const char* narrow) {
  return hook<int (*)(const char*)>("StandIn_ProcedureRuns")(narrow);
}

// Calls the hook twice: a null buffer asks for the size, then a buffer of that size is filled. The
// size has to count the terminating null.
std::vector<std::string> StandInEngine::procedureArguments(const char* narrow) {
  auto copy = hook<int (*)(const char*, char*, int)>("StandIn_CopyProcedureArguments");
  const int size = copy(narrow, nullptr, 0);
  // Leaving here also keeps pop_back from running on an empty string.
  if (size <= 0) return {};
  std::string text(static_cast<size_t>(size), '\0');
  copy(narrow, &text[0], size);
  // Drops the terminating null so that it does not end up in the last argument. For "7\nab\n" the
  // size is 6, five characters remain, and getline yields "7" and "ab"; the final newline adds no
  // empty entry.
  text.pop_back();
  std::vector<std::string> arguments;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) arguments.push_back(line);
  return arguments;
}

// Only a hook result of exactly 1 counts as success.
bool StandInEngine::setIdentifierDomain(const char* identifier, const char* domain, std::int32_t sliced,
                                        const char* range) {
  return hook<int (*)(const char*, const char*, std::int32_t, const char*)>("StandIn_SetIdentifierDomain")(
             identifier, domain, sliced, range) == 1;
}

void StandInEngine::setNextResult(const char* entry, std::int32_t result) {
  hook<void (*)(const char*, std::int32_t)>("StandIn_SetNextResult")(entry, result);
}

int StandInEngine::callThread(int index) { return hook<int (*)(int)>("StandIn_CallThread")(index); }

int StandInEngine::openHandles() { return hook<int (*)()>("StandIn_OpenHandles")(); }

// The flag crosses the library boundary as an int, 1 or 0.
void StandInEngine::recordsAreText(bool on) { hook<void (*)(int)>("StandIn_RecordsAreText")(on ? 1 : 0); }

std::int32_t StandInEngine::callInterrupt(std::int32_t argument) {
  return hook<std::int32_t (*)(std::int32_t)>("StandIn_CallInterrupt")(argument);
}

int StandInEngine::fileSystemCount() { return hook<int (*)()>("StandIn_FileSystemCount")(); }

void* StandInEngine::hubObject() { return hook<void* (*)()>("StandIn_HubObject")(); }

int StandInEngine::raiseSolverInfo(const wchar_t* name, const wchar_t* version, int kind) {
  return hook<int (*)(const wchar_t*, const wchar_t*, int)>("StandIn_RaiseSolverInfo")(name, version, kind);
}
int StandInEngine::raiseDiscard() { return hook<int (*)()>("StandIn_RaiseDiscard")(); }
int StandInEngine::raiseInterrupt() { return hook<int (*)()>("StandIn_RaiseInterrupt")(); }
void* StandInEngine::eventSender() { return hook<void* (*)()>("StandIn_EventSender")(); }

}  // namespace velmotest
