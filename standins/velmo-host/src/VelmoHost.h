#pragma once

// A stand-in of the modelling system for the client library's tests and the demo: it loads a stand-in
// engine build (so that the engine is among the process's loaded libraries, as in the modelling system),
// then loads the client library by its path and calls its exports by name, passing texts in the engine's
// own encoding and identifier handles of its model, and reads the results back through the engine.
// Test-only; never shipped.
//
// Ownership: the engine and the client library stay loaded for the rest of the process once loaded (the
// client library runs threads of its own that must not lose their code); a second host on the same paths
// shares them. Thread: one thread at a time, as the modelling system calls exports from its own thread.
// Failure: std::runtime_error when a library, export or hook cannot be found.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velmohost {

// A text argument in the engine's encoding; keeps its storage alive for the call.
class EngineText {
public:
  EngineText(const std::string& utf8, bool wide);
  char* get();

private:
  bool wide_;
  std::wstring wideText_;
  std::string narrowText_;
};

// One argument of a generic export call: an int, a text, or an int the export writes (int*).
struct Argument {
  enum Kind { Int, Text, IntOut, Null } kind = Int;
  std::int64_t value = 0;
  std::string text;  // UTF-8, for Text
};

class VelmoHost {
public:
  // `engineFolder`: the folder of a stand-in engine build (its engine library and, for the newest build,
  // the event hub beside it); `clientLibrary`: the client library's path.
  VelmoHost(const std::string& engineFolder, const std::string& clientLibrary);

  // Whether the engine takes wide text.
  bool unicode() const { return unicode_; }
  EngineText text(const std::string& utf8) const { return EngineText(utf8, unicode_); }

  // The export of that name, as a function of the given type.
  template <class F>
  F* exported(const char* name) const {
    return reinterpret_cast<F*>(exportAddress(name));
  }
  // Calls an export whose arguments are ints, texts and int pointers (at most 12), returning its int result;
  // the values written into IntOut arguments are returned in `outs`, in order.
  int call(const std::string& name, const std::vector<Argument>& arguments, std::vector<int>* outs = nullptr);

  // The model: empties it (and the engine's call log), defines a scalar string identifier with a value and
  // returns a new handle on it, reads an identifier's current text, and sets the start-up arguments the
  // library reads (the set "kyr::CommandLineArguments" and the string parameter "kyr::ReadArguments").
  void resetModel();
  int defineString(const std::string& name, const std::string& value);
  int defineNumber(const std::string& name);
  std::string stringValue(int handle);
  void setStartupArguments(const std::map<std::string, std::string>& arguments);
  // Raises the discard event on the current hub (or the older one); returns how many handlers ran.
  int raiseDiscard();
  // Raises a solver event (kind 0 started, 1 ended) on the same hub; returns how many handlers ran.
  int raiseSolverInfo(const std::string& name, const std::string& version, int kind);
  // The engine's call log, one call a line.
  std::vector<std::string> engineLog();
  // An entry point or test hook of the engine library, as a function of the given type.
  template <class F>
  F* engineFunction(const char* name) const {
    return reinterpret_cast<F*>(engineHook(name));
  }

private:
  void* exportAddress(const char* name) const;
  void* engineHook(const char* name) const;
  void* hubHook(const char* name) const;
  int handleOf(const std::string& name);
  void assign(int handle, const std::int32_t* tuple, const std::string& utf8);

  void* engine_ = nullptr;
  void* hub_ = nullptr;
  void* client_ = nullptr;
  bool unicode_ = false;
  bool wideEntries_ = false;  // the engine's wide texts go through the entry points ending in "W"
};

}  // namespace velmohost
