#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velmoifc/DynamicLib.h"

namespace velmotest {

// The folder of one stand-in engine build ("v314", "v313uni", "v313ansi", "v313noinfo", "v314lacking",
// "v314aonly") in the build tree.
std::string standInFolder(const std::string& build);
// The engine library of a build: libvelmo3.dll for the v314 builds, libvelmo.dll otherwise.
std::string standInEngine(const std::string& build);

// The test hooks of a loaded stand-in library (engine or hub). Holds one load count of the library, so
// the binding's own handle reaches the same instance.
class StandInEngine {
public:
  explicit StandInEngine(const std::string& path);
  bool loaded() const { return lib_.isLoaded(); }
  void reset();
  std::vector<std::string> log() const;
  // The last logged call, or "" when none.
  std::string lastCall() const;
  // The `index`th argument of the last logged call as the engine received it (a value or an address).
  std::uintptr_t lastArgument(int index) const;
  void setResult(const char* entry, std::int32_t result);
  void setOutInt(const char* entry, std::int32_t value);
  void setText(const char* entry, const char* narrow, const wchar_t* wide);
  void recordsAreText(bool on);
  // The number of arguments a run's procedure takes: a run then logs each value (" values:" and, per
  // argument, the integer or the text's units).
  void setProcedureArguments(int count);
  // Adds an identifier to the engine's model: handles made on its name answer its name, type, storage
  // kind and dimension.
  void defineIdentifier(const char* narrow, const wchar_t* wide, std::int32_t type, std::int32_t storage,
                        std::int32_t dimension);
  // Adds a set to the model with its elements, given in both widths, each name ended by "\n".
  void defineSet(const char* narrow, const wchar_t* wide, const char* elements, const wchar_t* wideElements);
  // Adds a pending error to the engine's list, as a failed call would.
  void addError(std::int32_t severity, const char* narrow, const wchar_t* wide);
  // Adds a procedure with its argument kinds and the result its runs give (see StandIn_DefineProcedure).
  void defineProcedure(const char* narrow, const wchar_t* wide, const std::vector<std::int32_t>& prototype,
                       std::int32_t result);
  // How often the procedure ran (-1: unknown), and the texts of the arguments its last run received.
  int procedureRuns(const char* narrow);
  std::vector<std::string> procedureArguments(const char* narrow);
  // Gives an identifier its domain sets, its dimension after slicing (-1: none) and its range set (null: none).
  bool setIdentifierDomain(const char* identifier, const char* domain, std::int32_t sliced, const char* range);
  void setNextResult(const char* entry, std::int32_t result);
  // The thread of the `index`th logged call, numbered from 1 by first call.
  int callThread(int index);
  // How many identifier handles the model has issued and not yet seen deleted.
  int openHandles();
  std::int32_t callInterrupt(std::int32_t argument);
  int fileSystemCount();
  void* hubObject();
  // Raise an event on the library's hub from the calling thread; each returns how many handlers ran.
  int raiseSolverInfo(const wchar_t* name, const wchar_t* version, int kind);
  int raiseDiscard();
  int raiseInterrupt();
  void* eventSender();
  void* symbol(const char* name) const { return lib_.getProcAddress(name); }

private:
  template <class F>
  F hook(const char* name) const;
  velmoifc_Common::DynamicLib lib_;
};

}  // namespace velmotest
