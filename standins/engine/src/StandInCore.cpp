#include "StandInCore.h"

#include "velmoifc/SignalHub.h"
#include "velmoifc/VelmoException.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

namespace standin {

// A text in both widths: what an entry point answers in its narrow and its wide build.
struct Text {
  std::string narrow;
  std::wstring wide;
};

// An identifier of the model: its name in both widths, its type, storage kind and dimension.
struct Identifier {
  Text name;
  std::int32_t type = 0;
  std::int32_t storage = 0;
  std::int32_t dimension = 0;
  // A set's elements: element number n names elements[n - 1]. Found by name through the two indexes, which
  // keep the first number of each name, so that a set of many elements is filled in linear time.
  std::vector<Text> elements;
  std::unordered_map<std::string, size_t> narrowElements;
  std::unordered_map<std::wstring, size_t> wideElements;

  void addElement(Text element) {
    narrowElements.emplace(element.narrow, elements.size() + 1);
    wideElements.emplace(element.wide, elements.size() + 1);
    elements.push_back(std::move(element));
  }
  // The number of the first element of that name, 0 for none.
  size_t elementNumber(bool wide, const std::string& narrow, const std::wstring& wideName) const {
    if (wide) {
      const auto it = wideElements.find(wideName);
      return it == wideElements.end() ? 0 : it->second;
    }
    const auto it = narrowElements.find(narrow);
    return it == narrowElements.end() ? 0 : it->second;
  }
  void clearElements() {
    elements.clear();
    narrowElements.clear();
    wideElements.clear();
  }
  // Values per tuple (element numbers, none for a scalar): a number, or a text for storage kind 4.
  struct Value {
    double number = 0;
    Text text;
  };
  std::map<std::vector<std::int32_t>, Value> values;
  // The sets of its domain, one per dimension (indices of the model's identifiers), the set its values are
  // elements of (type 31), and the dimension left after slicing (-1: none sliced).
  std::vector<size_t> domain;
  long range = -1;
  std::int32_t slicedDimension = -1;
};

// A procedure of the model: its argument kinds (the prototype), the identifiers that hold its arguments
// (one per position, made with the procedure), the result it gives, and what its last run received.
struct Procedure {
  Text name;
  std::vector<std::int32_t> prototype;
  size_t firstArgument = 0;
  std::int32_t result = 0;
  int runs = 0;
  std::vector<std::string> lastArguments;
  // A test's body for the procedure: runs without the engine's lock on the running thread, and its answer
  // is what the run returns.
  std::int32_t (*hook)(void* context, std::int32_t run) = nullptr;
  void* hookContext = nullptr;
};

// What StandIn_ThrowNext throws: deliberately no std::exception.
struct ForeignFault {};

namespace {

// Longest text the engine writes into a last-error buffer, terminator excluded.
constexpr size_t kLastErrorUnits = 4095;
// The longest a stand-in caller waits for control, so that no test can hang on it.
constexpr auto kLongestControlWait = std::chrono::seconds(10);

// The longest chain of supersets the root of a set is looked for along.
constexpr size_t kMostRootSteps = 32;
// The most errors the engine keeps pending.
constexpr size_t kMostErrors = 1000;
// The most elements a set of the model takes.
constexpr size_t kMostElements = 100000;
// The most calls the log keeps, and the most threads it tells apart.
constexpr size_t kMostLogLines = 1000000;
constexpr size_t kMostThreads = 256;
// The most arguments and procedures the model takes.
constexpr size_t kMostProcedureArguments = 64;
constexpr size_t kMostProcedures = 1000;

// The model keeps names in both widths; a name given in one is carried to the other as Latin-1, which is
// what the tests' names hold.
Text bothWidths(const std::string& narrow, const std::wstring& wide, bool isWide) {
  Text t;
  if (isWide) {
    t.wide = wide;
    for (wchar_t c : wide) t.narrow += static_cast<char>(c < 0x100 ? c : '?');
  } else {
    t.narrow = narrow;
    for (char c : narrow) t.wide += static_cast<wchar_t>(static_cast<unsigned char>(c));
  }
  return t;
}

// The words of a command line as the modelling system splits it: blanks outside quotes separate words; a
// run of backslashes before a quote is halved and, when it was odd, makes the quote a plain character.
std::vector<std::wstring> commandLineWords(const std::wstring& line) {
  std::vector<std::wstring> words;
  std::wstring word;
  bool inWord = false;
  bool quoted = false;
  size_t backslashes = 0;
  for (wchar_t c : line) {
    if (c == L'\\') {
      ++backslashes;
      inWord = true;
      continue;
    }
    if (c == L'"') {
      word.append(backslashes / 2, L'\\');
      if (backslashes % 2 != 0) {
        word += c;
      } else {
        quoted = !quoted;
      }
      backslashes = 0;
      inWord = true;
      continue;
    }
    word.append(backslashes, L'\\');
    backslashes = 0;
    if ((c == L' ' || c == L'\t') && !quoted) {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
      continue;
    }
    word += c;
    inWord = true;
  }
  word.append(backslashes, L'\\');
  if (inWord) words.push_back(word);
  return words;
}

// The most identifier handles the model hands out at once, so that a leaking caller shows as a failure.
constexpr size_t kMostHandles = 10000;

// Set by a benchmark: calls are answered but not recorded.
std::atomic<bool> quiet{false};

struct State {
  std::mutex lock;
  std::condition_variable released;
  std::vector<std::string> log;
  std::vector<std::uintptr_t> lastArguments;
  std::map<std::string, std::int32_t, std::less<>> results;
  std::map<std::string, std::int32_t, std::less<>> outInts;
  std::map<std::string, Text, std::less<>> texts;
  bool recordsAreText = false;
  // How many arguments the procedure that a run names takes: the engine reads that many kinds and values.
  int procedureArguments = 0;
  // The model: control hand-over, projects, virtual file systems, interrupt call-back, attached threads.
  bool controlHeld = false;
  std::thread::id controlHolder;
  int controlDepth = 0;
  std::set<std::int32_t> projects;
  std::int32_t nextProject = 100;
  std::set<const void*> fileSystems;
  velmoifc_2_21::InterruptCallback callback = nullptr;
  int attachedThreads = 0;
  // What VelmoGetVersionNumber answers.
  std::int32_t versionNumber[4] = {0, 0, 0, 0};
  // The hubs: the current one (served by the event-hub library) and the older one (by the engine), and the
  // object that sends the events raised on them.
  DLLSignalHub::Hub currentHub;
  SignalHub::Hub olderHub;
  Object sender;
  // The model's identifiers, and the handles issued on them (handle -> identifier index).
  std::vector<Identifier> identifiers;
  std::map<std::int32_t, size_t> handles;
  // Where each handle's value iteration stands.
  std::map<std::int32_t, size_t> cursors;
  // The engine's pending errors, numbered from 1.
  struct PendingError {
    std::int32_t severity;
    Text message;
  };
  std::vector<PendingError> errors;

  const PendingError* errorOf(std::int32_t number) const {
    return number >= 1 && static_cast<size_t>(number) <= errors.size() ? &errors[static_cast<size_t>(number) - 1]
                                                                       : nullptr;
  }
  std::int32_t nextHandle = 1000;
  // Procedures, and the procedure handles issued on them.
  std::vector<Procedure> procedures;
  std::map<std::int32_t, size_t> procedureHandles;
  // Results for the next call of an entry point only.
  std::map<std::string, std::int32_t, std::less<>> nextResults;
  // Entry points whose next call throws an exception of no standard type.
  std::set<std::string, std::less<>> throwNext;
  // Entry points whose next call throws the modelling system's own exception with this text.
  std::map<std::string, std::string, std::less<>> velmoThrowNext;
  // Procedures that run for a while (milliseconds), asking the installed interrupt call-back as they go.
  std::map<std::string, int, std::less<>> runTimes;
  // The command line of the last project opened.
  std::wstring lastCommandLine;
  // Scripted outcomes of a procedure's next runs: 0 succeeds, any other number fails the run with that
  // error code, which VelmoAPILastError then answers once.
  std::map<std::string, std::deque<std::int32_t>, std::less<>> runFailures;
  std::int32_t lastErrorCode = 0;
  // The thread of each logged call, numbered from 1 in the order the threads first called.
  std::vector<int> logThreads;
  std::map<std::thread::id, int> threadNumbers;

  int threadNumber() {
    const auto me = std::this_thread::get_id();
    const auto it = threadNumbers.find(me);
    if (it != threadNumbers.end()) return it->second;
    const int n = static_cast<int>(threadNumbers.size()) + 1;
    if (threadNumbers.size() < kMostThreads) threadNumbers.emplace(me, n);
    return n;
  }
  void logLine(const std::string& line) {
    if (log.size() >= kMostLogLines) return;
    log.push_back(line);
    logThreads.push_back(threadNumber());
  }
  // A new handle on the model's identifier `index`, or 0 when the model holds too many.
  std::int32_t issueHandle(size_t index) {
    if (handles.size() >= kMostHandles) return 0;
    handles[nextHandle] = index;
    return nextHandle++;
  }
  // A model holds one identifier of a name: defining it again replaces it where it stands, so handles on it
  // see the new definition. Returns the number of identifiers.
  int define(Identifier id) {
    const long index = identifierNamed(id.name.narrow.c_str());
    if (index >= 0) {
      identifiers[static_cast<size_t>(index)] = std::move(id);
    } else {
      identifiers.push_back(std::move(id));
    }
    return static_cast<int>(identifiers.size());
  }

  // The command line's "_kyr-" project arguments (each such name and the word after it) served as the
  // modelling system serves a project's arguments to its model: as elements of the set
  // kyr::CommandLineArguments and values of the string parameter kyr::ReadArguments over it. What the model
  // already holds stays; a name it holds takes the command line's value.
  void serveProjectArguments(const std::wstring& commandLine) {
    const std::vector<std::wstring> words = commandLineWords(commandLine);
    std::vector<std::pair<Text, Text>> arguments;
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i].compare(0, 5, L"_kyr-") != 0) continue;
      arguments.emplace_back(bothWidths(std::string(), words[i], true), bothWidths(std::string(), words[i + 1], true));
      ++i;
    }
    if (arguments.empty()) return;
    long names = identifierNamed("kyr::CommandLineArguments");
    if (names < 0) {
      Identifier set;
      set.name = bothWidths(std::string(), L"kyr::CommandLineArguments", true);
      set.type = 1;  // a simple set, as the engine reports its sets' type
      identifiers.push_back(std::move(set));
      names = static_cast<long>(identifiers.size()) - 1;
    }
    long values = identifierNamed("kyr::ReadArguments");
    if (values < 0) {
      Identifier parameter;
      parameter.name = bothWidths(std::string(), L"kyr::ReadArguments", true);
      parameter.storage = 4;
      parameter.dimension = 1;
      parameter.domain = {static_cast<size_t>(names)};
      identifiers.push_back(std::move(parameter));
      values = static_cast<long>(identifiers.size()) - 1;
    }
    for (auto& argument : arguments) {
      Identifier& set = identifiers[static_cast<size_t>(names)];
      size_t element = set.elementNumber(true, std::string(), argument.first.wide);
      if (element == 0) {
        if (set.elements.size() >= kMostElements) break;
        set.addElement(std::move(argument.first));
        element = set.elements.size();
      }
      identifiers[static_cast<size_t>(values)].values[{static_cast<std::int32_t>(element)}].text = std::move(argument.second);
    }
  }

  long identifierNamed(const char* narrow) const {
    for (size_t i = 0; narrow != nullptr && i < identifiers.size(); ++i)
      if (identifiers[i].name.narrow == narrow) return static_cast<long>(i);
    return -1;
  }

  Identifier* identifierOf(std::int32_t handle) {
    const auto it = handles.find(handle);
    return it == handles.end() ? nullptr : &identifiers[it->second];
  }

  void reset() {
    std::fill(std::begin(versionNumber), std::end(versionNumber), 0);
    identifiers.clear();
    handles.clear();
    cursors.clear();
    errors.clear();
    nextHandle = 1000;
    procedures.clear();
    procedureHandles.clear();
    runFailures.clear();
    lastErrorCode = 0;
    nextResults.clear();
    throwNext.clear();
    velmoThrowNext.clear();
    runTimes.clear();
    lastCommandLine.clear();
    logThreads.clear();
    threadNumbers.clear();
    log.clear();
    lastArguments.clear();
    results.clear();
    outInts.clear();
    texts.clear();
    recordsAreText = false;
    procedureArguments = 0;
    controlHeld = false;
    controlDepth = 0;
    projects.clear();
    nextProject = 100;
    fileSystems.clear();
    callback = nullptr;
    attachedThreads = 0;
    // Registrations belong to their subscribers, which keep the addresses of these lists.
    for (auto& entry : currentHub.lists) entry.second.clear();
    for (auto& entry : olderHub.lists) entry.second.clear();
  }
};

State& state() {
  static State s;
  return s;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// This library's own test hooks by name, for a model library.
void* engineSymbol(const char* name) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&engineSymbol), &info) == 0 || info.dli_fname == nullptr) return nullptr;
  void* self = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  if (self == nullptr) return nullptr;
  void* symbol = dlsym(self, name);
  dlclose(self);
  return symbol;
}

// Loads the model library (kept for the process) and hands it the project's command line; its answer, or
// 0 when it has no StandInModel_Open.
int openModel(const char* library, const std::wstring& commandLine) {
  void* model = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (model == nullptr) return 0;
  using Open = int (*)(const wchar_t*, void* (*)(const char*));
  auto open = reinterpret_cast<Open>(dlsym(model, "StandInModel_Open"));
  return open != nullptr ? open(commandLine.c_str(), &engineSymbol) : 0;
}

std::string pointerText(const void* p) {
  if (p == nullptr) return "null";
  char b[32];
  std::snprintf(b, sizeof b, "%p", p);
  return b;
}

template <class C>
std::string unitsText(const C* text, size_t count) {
  std::string out = sizeof(C) == 1 ? "a[" : "w[";
  for (size_t i = 0; i < count; ++i) {
    char b[16];
    std::snprintf(b, sizeof b, i ? " %x" : "%x",
                  static_cast<unsigned>(static_cast<std::make_unsigned_t<C>>(text[i])));
    out += b;
  }
  return out + "]";
}

template <class C>
size_t length(const C* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

template <class C>
const std::basic_string<C>& textOf(const Text& t);
template <>
const std::string& textOf<char>(const Text& t) { return t.narrow; }
template <>
const std::wstring& textOf<wchar_t>(const Text& t) { return t.wide; }

}  // namespace

Call::Call(const char* name) : name_(name), quiet_(quiet.load(std::memory_order_relaxed)) {
  if (!quiet_) line_ = name_;
}

Call::~Call() {
  if (!ended_) end();
}

void Call::add(const std::string& field) {
  if (quiet_) return;
  line_ += ' ';
  line_ += field;
}

void Call::keep(std::uintptr_t argument) {
  if (!quiet_ && argumentCount_ < kKeptArguments) arguments_[argumentCount_++] = argument;
}

void Call::i32(std::int32_t v) {
  keep(static_cast<std::uintptr_t>(static_cast<std::uint32_t>(v)));
  if (!haveFirstInt_) {
    firstInt_ = v;
    haveFirstInt_ = true;
  } else if (!haveSecondInt_) {
    secondInt_ = v;
    haveSecondInt_ = true;
  }
  add(std::to_string(v));
}
void Call::u16(std::uint16_t v) {
  keep(v);
  add("u" + std::to_string(v));
}
void Call::f64(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  keep(static_cast<std::uintptr_t>(bits));
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", v);
  add(b);
}
void Call::bool8(bool v) {
  keep(v ? 1 : 0);
  add(v ? "true" : "false");
}
void Call::ptr(const void* p) {
  keep(reinterpret_cast<std::uintptr_t>(p));
  if (firstPointer_ == nullptr) firstPointer_ = p;
  if (pointerCount_ < 4) pointers_[pointerCount_++] = p;
  add(pointerText(p));
}
void Call::i32p(std::int32_t* p) {
  keep(reinterpret_cast<std::uintptr_t>(p));
  if (p != nullptr && outIntCount_ < 8) outInts_[outIntCount_++] = p;
  add(pointerText(p));
}
void Call::f64p(double* p) {
  keep(reinterpret_cast<std::uintptr_t>(p));
  add(pointerText(p));
}
void Call::cb(velmoifc_2_21::InterruptCallback p) {
  callback_ = p;
  add(p ? "callback" : "null");
}
void Call::lis(const VelmoDataChangeListener* p) {
  keep(reinterpret_cast<std::uintptr_t>(p));
  add(pointerText(p));
}
void Call::ntxt(const char* text) {
  keep(reinterpret_cast<std::uintptr_t>(text));
  if (!quiet_) add(text ? "n" + unitsText(text, length(text)).substr(1) : "null");
}
void Call::txt(const char* text) {
  keep(reinterpret_cast<std::uintptr_t>(text));
  if (text != nullptr && !haveNarrow_ && !haveWide_) {
    firstNarrow_ = text;
    haveNarrow_ = true;
  }
  if (!quiet_) add(text ? unitsText(text, length(text)) : "null");
}
void Call::txt(const wchar_t* text) {
  keep(reinterpret_cast<std::uintptr_t>(text));
  if (text != nullptr && !haveNarrow_ && !haveWide_) {
    firstWide_ = text;
    haveWide_ = true;
  }
  if (!quiet_) add(text ? unitsText(text, length(text)) : "null");
}

void Call::srec(velmoifc_2_21::StringRecordT<char>* r) {
  keep(reinterpret_cast<std::uintptr_t>(r));
  narrowRecord_ = r;
  add(r ? "srec:" + std::to_string(r->Length) : "null");
}
void Call::srec(velmoifc_2_21::StringRecordT<wchar_t>* r) {
  keep(reinterpret_cast<std::uintptr_t>(r));
  wideRecord_ = r;
  add(r ? "srec:" + std::to_string(r->Length) : "null");
}

template <class C>
void Call::logRecord(velmoifc_2_21::ValueRecordT<C>* r) {
  if (quiet_) return;
  std::lock_guard<std::mutex> g(state().lock);
  if (r == nullptr) {
    add("null");
  } else if (!state().recordsAreText) {
    add("rec:" + pointerText(r));
  } else if (r->String == nullptr || r->Length <= 0) {
    add("rec{" + std::to_string(r->Length) + "," + pointerText(r->String) + "}");
  } else {
    // An engine reads as many units as the record's Length says.
    add("rec{" + std::to_string(r->Length) + "," + unitsText(r->String, static_cast<size_t>(r->Length)) + "}");
  }
}
void Call::rec(velmoifc_2_21::ValueRecordT<char>* r) {
  keep(reinterpret_cast<std::uintptr_t>(r));
  narrowValue_ = r;
  logRecord(r);
}
void Call::rec(velmoifc_2_21::ValueRecordT<wchar_t>* r) {
  keep(reinterpret_cast<std::uintptr_t>(r));
  wideValue_ = r;
  logRecord(r);
}
void Call::buf(char* b) {
  keep(reinterpret_cast<std::uintptr_t>(b));
  narrowBuffer_ = b;
  add("buf");
}
void Call::buf(wchar_t* b) {
  keep(reinterpret_cast<std::uintptr_t>(b));
  wideBuffer_ = b;
  add("buf");
}

template <class C>
void Call::valueRecord(Identifier& id, std::vector<std::int32_t> tuple, velmoifc_2_21::ValueRecordT<C>* r,
                       bool assign, std::int32_t& result) {
  if (assign) {
    Identifier::Value& v = id.values[tuple];
    if (id.storage == 4) {
      const std::basic_string<C> text = r->String ? std::basic_string<C>(r->String) : std::basic_string<C>();
      if constexpr (sizeof(C) == 1) {
        v.text = bothWidths(text, std::wstring(), false);
      } else {
        v.text = bothWidths(std::string(), text, true);
      }
    } else {
      v.number = id.storage == 1 ? r->Double : r->Int;
    }
    return;
  }
  const auto it = id.values.find(tuple);
  if (it == id.values.end()) {
    result = 0;
  } else if (id.storage == 4) {
    modelText_ = &it->second.text;
    writeRecord(reinterpret_cast<velmoifc_2_21::StringRecordT<C>*>(r));
  } else if (id.storage == 1) {
    r->Double = it->second.number;
  } else {
    r->Int = static_cast<std::int32_t>(it->second.number);
  }
}

void Call::valueOperation(Identifier& id, size_t& cursor, std::int32_t& result) {
  // Called with the state lock held, for a handle the model issued. The tuple is the second argument.
  std::int32_t* tuple = argumentCount_ > 1 ? reinterpret_cast<std::int32_t*>(arguments_[1]) : nullptr;
  const size_t dimension = static_cast<size_t>(std::max(0, std::min(id.dimension, 8)));
  if (name_ == "VelmoValueCard") {
    if (outIntCount_ > 0) *outInts_[0] = static_cast<std::int32_t>(id.values.size());
    return;
  }
  if (name_ == "VelmoValueResetHandle") {
    cursor = 0;
    return;
  }
  if (startsWith(name_, "VelmoValueNext") && !startsWith(name_, "VelmoValueNextMulti") && !id.elements.empty()) {
    // A set is walked over its elements in element order: the tuple receives the element number.
    if (cursor >= id.elements.size()) {
      result = 0;
    } else {
      ++cursor;
      if (tuple != nullptr) tuple[0] = static_cast<std::int32_t>(cursor);
    }
    narrowValue_ = nullptr;
    wideValue_ = nullptr;
    return;
  }
  if (narrowValue_ == nullptr && wideValue_ == nullptr) return;
  std::vector<std::int32_t> key;
  if (startsWith(name_, "VelmoValueNext") && !startsWith(name_, "VelmoValueNextMulti") && id.values.empty() &&
      !id.elements.empty()) {
    // A set walks its elements: the tuple is the element number.
    if (cursor >= id.elements.size()) {
      result = 0;
      return;
    }
    if (tuple != nullptr) tuple[0] = static_cast<std::int32_t>(++cursor);
    narrowValue_ = nullptr;
    wideValue_ = nullptr;
    return;
  }
  if (startsWith(name_, "VelmoValueNext") && !startsWith(name_, "VelmoValueNextMulti")) {
    if (cursor >= id.values.size()) {
      result = 0;
      return;
    }
    auto it = id.values.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(cursor++));
    key = it->first;
    if (tuple != nullptr) std::copy(key.begin(), key.end(), tuple);
  } else if (startsWith(name_, "VelmoValueAssignMulti")) {
    // (handle, count, tuples one after the other, records): every value goes in, as one assignment each.
    const std::int32_t* tuples = argumentCount_ > 2 ? reinterpret_cast<std::int32_t*>(arguments_[2]) : nullptr;
    for (std::int32_t i = 0; i < secondInt_; ++i) {
      std::vector<std::int32_t> at;
      const std::int32_t* first = tuples == nullptr ? nullptr : tuples + static_cast<size_t>(i) * dimension;
      if (first != nullptr) at.assign(first, first + dimension);
      if (narrowValue_) valueRecord(id, at, narrowValue_ + i, true, result);
      if (wideValue_) valueRecord(id, at, wideValue_ + i, true, result);
    }
    narrowValue_ = nullptr;
    wideValue_ = nullptr;
    return;
  } else if (startsWith(name_, "VelmoValueRetrieve") || startsWith(name_, "VelmoValueAssign")) {
    if (tuple != nullptr) key.assign(tuple, tuple + dimension);
  } else {
    return;
  }
  const bool assign = startsWith(name_, "VelmoValueAssign");
  if (narrowValue_) valueRecord(id, key, narrowValue_, assign, result);
  if (wideValue_) valueRecord(id, key, wideValue_, assign, result);
  narrowValue_ = nullptr;  // answered here, not again as a scripted record
  wideValue_ = nullptr;
}

void Call::setOperation(Identifier& set, std::int32_t& result) {
  // Called with the state lock held, for a handle the model issued.
  const bool named = haveNarrow_ || haveWide_;
  size_t found = named ? set.elementNumber(haveWide_, firstNarrow_, firstWide_) : 0;  // 0 for none
  const bool adds = startsWith(name_, "VelmoSetAddElement") ||
                    (startsWith(name_, "VelmoSetElementNumber") && secondInt_ != 0);
  bool created = false;
  if (named && found == 0 && adds && set.elements.size() < kMostElements) {
    set.addElement(bothWidths(firstNarrow_, firstWide_, haveWide_));
    found = set.elements.size();
    created = true;
  }
  if (startsWith(name_, "VelmoSetElementToName") || startsWith(name_, "VelmoSetOrdinalToName")) {
    // The model's sets keep their elements in element order: the ordinal is the element number.
    // The element number is the second integer argument.
    if (secondInt_ >= 1 && static_cast<size_t>(secondInt_) <= set.elements.size()) {
      modelText_ = &set.elements[static_cast<size_t>(secondInt_) - 1];
    } else {
      result = 0;
    }
  } else if (named) {
    if (found == 0) {
      result = 0;
    } else if (outIntCount_ > 0) {
      *outInts_[0] = static_cast<std::int32_t>(found);
      if (startsWith(name_, "VelmoSetElementNumber") && outIntCount_ > 1) *outInts_[1] = created ? 1 : 0;
    }
  }
}

template <class C>
std::string Call::procedureValues(const velmoifc_2_21::ValueRecordT<C>* values, int count) const {
  // The kinds are the run's second argument; a text kind (low four bits 4) holds a terminated text.
  const std::int32_t* kinds = argumentCount_ > 1 ? reinterpret_cast<const std::int32_t*>(arguments_[1]) : nullptr;
  std::string out = " values:";
  for (int i = 0; i < count && kinds != nullptr; ++i) {
    if ((kinds[i] & 0xF) == 4) {
      const C* text = values[i].String;
      out += text ? unitsText(text, length(text)) : std::string("null");
    } else {
      out += std::to_string(values[i].Int);
    }
    out += i + 1 < count ? "," : "";
  }
  return out;
}

template <class C>
void Call::writeRecord(velmoifc_2_21::StringRecordT<C>* r) {
  // Called with the state lock held. Writes what fits, always terminated, and reports the length needed.
  const auto it = state().texts.find(name_);
  const std::basic_string<C> text = modelText_ != nullptr ? textOf<C>(*modelText_)
                                    : it == state().texts.end() ? std::basic_string<C>()
                                                                : textOf<C>(it->second);
  const std::int32_t needed = static_cast<std::int32_t>(text.size()) + 1;
  if (r->String != nullptr && r->Length >= 1) {
    const size_t n = std::min(text.size(), static_cast<size_t>(r->Length) - 1);
    std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), r->String);
    r->String[n] = 0;
  }
  r->Length = needed;
}

template <class C>
void Call::writeBuffer(C* b) {
  const auto it = state().texts.find(name_);
  const std::basic_string<C> text = it == state().texts.end() ? std::basic_string<C>() : textOf<C>(it->second);
  const size_t n = std::min(text.size(), kLastErrorUnits);
  std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), b);
  b[n] = 0;
}

void Call::end() {
  ended_ = true;
  State& s = state();
  std::unique_lock<std::mutex> g(s.lock);
  if (!quiet_) {
    s.logLine(line_);
    s.lastArguments.assign(arguments_, arguments_ + argumentCount_);
  }
}

std::int32_t Call::resultInt() {
  ended_ = true;
  State& s = state();
  std::unique_lock<std::mutex> g(s.lock);
  const bool run = startsWith(name_, "VelmoProcedureRun") || startsWith(name_, "VelmoProcedureAsyncRunCreate");
  // A run of a procedure of the model reads as many arguments as the procedure takes.
  const auto procedureHandle = run ? s.procedureHandles.find(firstInt_) : s.procedureHandles.end();
  Procedure* procedure = procedureHandle == s.procedureHandles.end() ? nullptr : &s.procedures[procedureHandle->second];
  const int runArguments = procedure ? static_cast<int>(procedure->prototype.size()) : s.procedureArguments;
  if (!quiet_) {
    if (run) {
      if (narrowValue_) line_ += procedureValues(narrowValue_, runArguments);
      if (wideValue_) line_ += procedureValues(wideValue_, runArguments);
    }
    s.logLine(line_);
    s.lastArguments.assign(arguments_, arguments_ + argumentCount_);
  }
  // An escaping exception injected for this call: nothing in the model changes.
  const auto thrown = s.throwNext.find(name_);
  if (thrown != s.throwNext.end()) {
    s.throwNext.erase(thrown);
    g.unlock();
    throw ForeignFault{};
  }
  const auto velmoThrown = s.velmoThrowNext.find(name_);
  if (velmoThrown != s.velmoThrowNext.end()) {
    const std::string text = velmoThrown->second;
    s.velmoThrowNext.erase(velmoThrown);
    g.unlock();
    throw VelmoCommon::VelmoException(text);
  }
  // A failure injected for this call: the engine answers it and does nothing else.
  const auto next = s.nextResults.find(name_);
  if (next != s.nextResults.end()) {
    const std::int32_t injected = next->second;
    s.nextResults.erase(next);
    return injected;
  }
  std::int32_t result = 1;
  const auto me = std::this_thread::get_id();
  if (procedure != nullptr && procedure->hook != nullptr && startsWith(name_, "VelmoProcedureRun")) {
    const auto hook = procedure->hook;
    void* context = procedure->hookContext;
    const std::int32_t handle = firstInt_;
    const std::int32_t run = procedure->runs;
    g.unlock();
    const std::int32_t answer = hook(context, run);
    g.lock();
    const auto again = s.procedureHandles.find(handle);
    procedure = again == s.procedureHandles.end() ? nullptr : &s.procedures[again->second];
    if (procedure != nullptr) procedure->result = answer;
  }
  const auto runTime = procedure != nullptr && startsWith(name_, "VelmoProcedureRun")
                           ? s.runTimes.find(procedure->name.narrow)
                           : s.runTimes.end();
  if (runTime != s.runTimes.end()) {
    // A long run asks the installed call-back now and then, as the engine does; an answer other than 0
    // interrupts it, and the run fails.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(runTime->second);
    const std::int32_t handle = firstInt_;
    g.unlock();
    bool interrupted = false;
    while (!interrupted && std::chrono::steady_clock::now() < until) {
      velmoifc_2_21::InterruptCallback cb;
      {
        std::lock_guard<std::mutex> hold(s.lock);
        cb = s.callback;
      }
      interrupted = cb != nullptr && cb(0) != 0;
      if (!interrupted) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    g.lock();
    const auto again = s.procedureHandles.find(handle);
    procedure = again == s.procedureHandles.end() ? nullptr : &s.procedures[again->second];
    if (interrupted) result = 0;
  }
  if (procedure != nullptr && startsWith(name_, "VelmoProcedureRun")) {
    const auto failures = s.runFailures.find(procedure->name.narrow);
    if (failures != s.runFailures.end() && !failures->second.empty()) {
      const std::int32_t code = failures->second.front();
      failures->second.pop_front();
      if (code != 0) {
        result = 0;
        s.lastErrorCode = code;
      }
    }
  }
  if (procedure != nullptr && startsWith(name_, "VelmoProcedureRun")) {
    if (narrowValue_) runProcedure(*procedure, narrowValue_);
    if (wideValue_) runProcedure(*procedure, wideValue_);
    if (!narrowValue_ && !wideValue_) {
      // A run without values: an argument-less procedure needs none, and gives its result all the same.
      ++procedure->runs;
      procedure->lastArguments.clear();
      if (outIntCount_ > 0) *outInts_[outIntCount_ - 1] = procedure->result;
    }
  }
  if (name_ == "VelmoControlGet" || name_ == "velmoapi_get_control") {
    if (s.controlHeld && s.controlHolder == me) {
      ++s.controlDepth;
    } else {
      const auto wait = firstInt_ < 0 ? std::chrono::milliseconds(kLongestControlWait)
                                      : std::min<std::chrono::milliseconds>(std::chrono::milliseconds(firstInt_),
                                                                            kLongestControlWait);
      if (s.released.wait_for(g, wait, [&] { return !s.controlHeld; })) {
        s.controlHeld = true;
        s.controlHolder = me;
        s.controlDepth = 1;
      } else {
        result = 0;
      }
    }
  } else if (name_ == "VelmoControlRelease" || name_ == "velmo_release_control") {
    if (s.controlHeld && s.controlHolder == me) {
      if (--s.controlDepth == 0) {
        s.controlHeld = false;
        s.released.notify_all();
      }
    } else {
      result = 0;
    }
  } else if (name_ == "velmo_has_control") {
    result = s.controlHeld && s.controlHolder == me ? 1 : 0;
  } else if (startsWith(name_, "VelmoServerProjectOpen")) {
    s.lastCommandLine = haveWide_ ? firstWide_ : bothWidths(firstNarrow_, std::wstring(), false).wide;
    s.serveProjectArguments(s.lastCommandLine);
    // A model library named by the environment gets the project as it opens, and scripts the engine
    // through the test hooks; it runs without the engine's lock, so that it may call the engine.
    if (const char* model = std::getenv("VELMO_STANDIN_MODEL"); model != nullptr && model[0] != '\0') {
      const std::wstring commandLine = s.lastCommandLine;
      g.unlock();
      const int opened = openModel(model, commandLine);
      g.lock();
      if (opened != 1) result = 0;
    }
    if (outIntCount_ > 0 && s.outInts.count(name_) == 0) {
      *outInts_[0] = s.nextProject;
      s.projects.insert(s.nextProject++);
    }
  } else if (name_ == "VelmoProjectClose") {
    result = s.projects.erase(firstInt_) ? 1 : 0;
  } else if (name_ == "AddVirtualDataFileSystem") {
    s.fileSystems.insert(firstPointer_);
  } else if (name_ == "RemoveVirtualDataFileSystem") {
    result = s.fileSystems.erase(firstPointer_) ? 1 : 0;
  } else if (name_ == "VelmoInterruptCallbackInstall") {
    s.callback = callback_;
  } else if (name_ == "VelmoGetVersionNumber") {
    for (int i = 0; i < pointerCount_ && i < 4; ++i)
      if (pointers_[i] != nullptr) *static_cast<std::int32_t*>(const_cast<void*>(pointers_[i])) = s.versionNumber[i];
  } else if (name_ == "VelmoThreadAttach") {
    ++s.attachedThreads;
  } else if (name_ == "VelmoThreadDetach") {
    result = s.attachedThreads > 0 ? (--s.attachedThreads, 1) : 0;
  } else if (startsWith(name_, "VelmoIdentifierHandleCreate") && (haveNarrow_ || haveWide_)) {
    // A known name gets a new handle in the last out argument; an unknown one fails.
    result = 0;
    for (size_t i = 0; i < s.identifiers.size(); ++i) {
      const Text& n = s.identifiers[i].name;
      if (haveWide_ ? n.wide != firstWide_ : n.narrow != firstNarrow_) continue;
      if (outIntCount_ > 0 && s.handles.size() < kMostHandles) {
        *outInts_[outIntCount_ - 1] = s.nextHandle;
        s.handles[s.nextHandle++] = i;
        result = 1;
      }
      break;
    }
  } else if (name_ == "VelmoIdentifierEmpty" && s.identifierOf(firstInt_) != nullptr) {
    // A set loses its elements, any other identifier its values; handles the model did not issue answer as
    // scripted.
    Identifier* id = s.identifierOf(firstInt_);
    id->clearElements();
    id->values.clear();
  } else if (name_ == "VelmoIdentifierHandleDelete") {
    result = s.handles.erase(firstInt_) ? 1 : 0;
  } else if (startsWith(name_, "VelmoProcedureHandleCreate") && (haveNarrow_ || haveWide_)) {
    // A procedure of the model: a new handle, its number of arguments and its prototype, in that order.
    result = 0;
    for (size_t i = 0; i < s.procedures.size(); ++i) {
      const Procedure& p = s.procedures[i];
      if (haveWide_ ? p.name.wide != firstWide_ : p.name.narrow != firstNarrow_) continue;
      if (outIntCount_ < 3 || s.procedureHandles.size() >= kMostHandles) break;
      *outInts_[0] = s.nextHandle;
      s.procedureHandles[s.nextHandle++] = i;
      *outInts_[1] = static_cast<std::int32_t>(p.prototype.size());
      std::copy(p.prototype.begin(), p.prototype.end(), outInts_[2]);
      result = 1;
      break;
    }
  } else if (name_ == "VelmoProcedureHandleDelete") {
    result = s.procedureHandles.erase(firstInt_) ? 1 : 0;
  } else if (name_ == "VelmoProcedureArgumentHandleCreate") {
    // The handle of the identifier that holds the argument at a position, which a run reads for kind 0.
    const auto it = s.procedureHandles.find(firstInt_);
    const Procedure* p = it == s.procedureHandles.end() ? nullptr : &s.procedures[it->second];
    result = 0;
    if (p != nullptr && secondInt_ >= 0 && static_cast<size_t>(secondInt_) < p->prototype.size() && outIntCount_ > 0) {
      const std::int32_t h = s.issueHandle(p->firstArgument + static_cast<size_t>(secondInt_));
      if (h != 0) {
        *outInts_[0] = h;
        result = 1;
      }
    }
  } else if (Identifier* id = startsWith(name_, "VelmoAttribute") ? s.identifierOf(firstInt_) : nullptr) {
    // The attributes of a handle the model issued; other handles answer as scripted.
    const size_t dimension = id->domain.size();
    if (startsWith(name_, "VelmoAttributeName")) {
      modelText_ = &id->name;
    } else if (name_ == "VelmoAttributeType" && outIntCount_ > 0) {
      *outInts_[0] = id->type;
    } else if (name_ == "VelmoAttributeStorage" && outIntCount_ > 0) {
      *outInts_[0] = id->storage;
    } else if (name_ == "VelmoAttributeDimension" && outIntCount_ > 1) {
      *outInts_[0] = id->dimension;
      *outInts_[1] = id->slicedDimension < 0 ? id->dimension : id->slicedDimension;
    } else if ((name_ == "VelmoAttributeDeclarationDomain" || name_ == "VelmoAttributeCallDomain") &&
               outIntCount_ > 0) {
      // One new handle per dimension on the domain's sets; the caller deletes them.
      for (size_t i = 0; i < dimension; ++i) {
        const std::int32_t h = s.issueHandle(id->domain[i]);
        outInts_[0][i] = h;
        if (h == 0) result = 0;
      }
    } else if (name_ == "VelmoAttributeRootDomain" && outIntCount_ > 0) {
      // The root is found along the first index set: an indexed identifier's index set, that set's own
      // superset when it was given one as its domain, and so on up to a set without a domain. A new handle
      // the caller deletes.
      size_t root = static_cast<size_t>(id - s.identifiers.data());
      for (size_t step = 0; step < kMostRootSteps && !s.identifiers[root].domain.empty(); ++step)
        root = s.identifiers[root].domain[0];
      const std::int32_t h = s.issueHandle(root);
      *outInts_[0] = h;
      if (h == 0) result = 0;
    } else if (name_ == "VelmoAttributeSlicing" && outIntCount_ > 0) {
      // No position of the domain is fixed by a handle of the model.
      std::fill(outInts_[0], outInts_[0] + dimension, 0);
    } else if (name_ == "VelmoAttributeElementRange" && outIntCount_ > 0) {
      const std::int32_t h = id->range < 0 ? 0 : s.issueHandle(static_cast<size_t>(id->range));
      *outInts_[0] = h;
      if (h == 0) result = 0;
    }
  } else if (Identifier* id = startsWith(name_, "VelmoValue") ? s.identifierOf(firstInt_) : nullptr) {
    valueOperation(*id, s.cursors[firstInt_], result);
  } else if (Identifier* set = startsWith(name_, "VelmoSet") ? s.identifierOf(firstInt_) : nullptr) {
    setOperation(*set, result);
  } else if (name_ == "VelmoErrorCount") {
    result = static_cast<std::int32_t>(s.errors.size());
  } else if (name_ == "VelmoErrorSeverity") {
    const auto* e = s.errorOf(firstInt_);
    result = e ? e->severity : 0;
  } else if (name_ == "VelmoErrorClear") {
    s.errors.clear();
  } else if (name_ == "VelmoErrorDelete") {
    if (s.errorOf(firstInt_)) {
      s.errors.erase(s.errors.begin() + (firstInt_ - 1));
    } else {
      result = 0;
    }
  } else if (startsWith(name_, "VelmoErrorRaise")) {
    if (s.errors.size() < kMostErrors)
      s.errors.push_back({firstInt_, bothWidths(firstNarrow_, firstWide_, haveWide_)});
  } else if (startsWith(name_, "VelmoAPILastError")) {
    for (int i = 0; i < outIntCount_; ++i) *outInts_[i] = 0;
    if (outIntCount_ > 0) *outInts_[0] = s.lastErrorCode;
    s.lastErrorCode = 0;
  }
  const auto scriptedOut = s.outInts.find(name_);
  if (scriptedOut != s.outInts.end())
    for (int i = 0; i < outIntCount_; ++i) *outInts_[i] = scriptedOut->second;
  if (narrowRecord_) writeRecord(narrowRecord_);
  if (wideRecord_) writeRecord(wideRecord_);
  // A value record given in text form with a scripted text is answered like a string record.
  if (s.recordsAreText && s.texts.count(name_) != 0) {
    if (narrowValue_) writeRecord(reinterpret_cast<velmoifc_2_21::StringRecordT<char>*>(narrowValue_));
    if (wideValue_) writeRecord(reinterpret_cast<velmoifc_2_21::StringRecordT<wchar_t>*>(wideValue_));
  }
  if (narrowBuffer_) writeBuffer(narrowBuffer_);
  if (wideBuffer_) writeBuffer(wideBuffer_);
  const auto scripted = s.results.find(name_);
  return scripted == s.results.end() ? result : scripted->second;
}

template <class C>
void Call::runProcedure(Procedure& procedure, const velmoifc_2_21::ValueRecordT<C>* values) {
  // Called with the state lock held. What the run received, one text per argument: a handle (kind 0)
  // gives the scalar value of the identifier it names, a text kind its text, others the integer or number.
  State& s = state();
  const std::int32_t* kinds = argumentCount_ > 1 ? reinterpret_cast<const std::int32_t*>(arguments_[1]) : nullptr;
  ++procedure.runs;
  procedure.lastArguments.clear();
  for (size_t i = 0; i < procedure.prototype.size() && kinds != nullptr && values != nullptr; ++i) {
    const std::int32_t kind = kinds[i] & 0xF;
    std::string text;
    if (kind == 4) {
      const C* t = values[i].String;
      const std::basic_string<C> value = t ? std::basic_string<C>(t) : std::basic_string<C>();
      if constexpr (sizeof(C) == 1) {
        text = value;
      } else {
        text = bothWidths(std::string(), value, true).narrow;
      }
    } else if (kind == 0) {
      const Identifier* id = s.identifierOf(values[i].Int);
      const Identifier::Value* v = nullptr;
      if (id != nullptr) {
        const auto it = id->values.find({});
        if (it != id->values.end()) v = &it->second;
      }
      if (v != nullptr) {
        char b[40];
        std::snprintf(b, sizeof b, "%.17g", v->number);
        text = id->storage == 4 ? v->text.narrow : std::string(b);
      }
    } else if (kind == 1) {
      char b[40];
      std::snprintf(b, sizeof b, "%.17g", values[i].Double);
      text = b;
    } else {
      text = std::to_string(values[i].Int);
    }
    procedure.lastArguments.push_back(text);
  }
  if (outIntCount_ > 1) *outInts_[outIntCount_ - 1] = procedure.result;
}

void* Call::resultPointer() {
  end();
  if (name_ == "DLLGetSignalHub") return &state().currentHub;
  return &state().olderHub;
}

void Call::finish() { end(); }

template <class C>
const C* Call::resultText() {
  end();
  std::lock_guard<std::mutex> g(state().lock);
  // The message of a pending error is the model's; the engine keeps it until the error goes.
  if (startsWith(name_, "VelmoErrorMessage"))
    if (const auto* e = state().errorOf(firstInt_)) return textOf<C>(e->message).c_str();
  auto it = state().texts.find(name_);
  if (it == state().texts.end()) it = state().texts.emplace(std::string(name_), Text()).first;
  return textOf<C>(it->second).c_str();
}
template const char* Call::resultText<char>();
template const wchar_t* Call::resultText<wchar_t>();

}  // namespace standin

using standin::state;

// Raise an event on this library's hub from the calling thread, as the modelling system does: every handler
// registered for its class runs. Return how many ran. The state's lock is not held while handlers run, so
// that they may call the engine.
namespace {

template <class E>
int raiseOnHub(E& event) {
#if defined(STANDIN_HUB_LIBRARY)
  return velmohub::raise(state().currentHub, event, DLLSignalHub::key);
#else
  return velmohub::raise(state().olderHub, event, SignalHub::key);
#endif
}
}  // namespace

// Test hooks: read the call log, script answers, reach the model.
extern "C" {

STANDIN_EXPORT void StandIn_Reset() {
  std::lock_guard<std::mutex> g(state().lock);
  state().reset();
  state().released.notify_all();
}

// Copies the log (one call a line) with its terminator when it fits; returns the size it needs.
STANDIN_EXPORT int StandIn_CopyLog(char* buffer, int size) {
  std::lock_guard<std::mutex> g(state().lock);
  std::string text;
  for (const auto& line : state().log) text += line + "\n";
  if (buffer != nullptr && size > static_cast<int>(text.size())) std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<int>(text.size()) + 1;
}

// The `index`th argument of the last logged call as it reached the engine: a value, or a pointer's
// address; 0 past the last argument.
STANDIN_EXPORT std::uintptr_t StandIn_LastArgument(int index) {
  std::lock_guard<std::mutex> g(state().lock);
  const auto& a = state().lastArguments;
  return index >= 0 && static_cast<size_t>(index) < a.size() ? a[static_cast<size_t>(index)] : 0;
}

STANDIN_EXPORT void StandIn_SetResult(const char* entry, std::int32_t result) {
  std::lock_guard<std::mutex> g(state().lock);
  state().results[entry] = result;
}

STANDIN_EXPORT void StandIn_SetOutInt(const char* entry, std::int32_t value) {
  std::lock_guard<std::mutex> g(state().lock);
  state().outInts[entry] = value;
}

// The text an entry point writes into its output record or buffer, or returns.
STANDIN_EXPORT void StandIn_SetText(const char* entry, const char* narrow, const wchar_t* wide) {
  std::lock_guard<std::mutex> g(state().lock);
  state().texts[entry] = {narrow ? narrow : "", wide ? wide : L""};
}

// Adds an identifier to the model; returns its number of identifiers.
// Adds a set to the model, its elements given in both widths, each text a run of names ended by "\n".
STANDIN_EXPORT int StandIn_DefineSet(const char* narrow, const wchar_t* wide, const char* elements,
                                     const wchar_t* wideElements) {
  std::lock_guard<std::mutex> g(state().lock);
  standin::Identifier id;
  id.name = {narrow ? narrow : "", wide ? wide : L""};
  id.type = 1;  // a simple set, as the engine reports its sets' type
  std::string n = elements ? elements : "";
  std::wstring w = wideElements ? wideElements : L"";
  while (!n.empty() && !w.empty() && id.elements.size() < standin::kMostElements) {
    const size_t a = n.find('\n'), b = w.find(L'\n');
    id.addElement({n.substr(0, a), w.substr(0, b)});
    n = a == std::string::npos ? std::string() : n.substr(a + 1);
    w = b == std::wstring::npos ? std::wstring() : w.substr(b + 1);
  }
  return state().define(std::move(id));
}

STANDIN_EXPORT int StandIn_DefineIdentifier(const char* narrow, const wchar_t* wide, std::int32_t type,
                                            std::int32_t storage, std::int32_t dimension) {
  std::lock_guard<std::mutex> g(state().lock);
  standin::Identifier id;
  id.name = {narrow ? narrow : "", wide ? wide : L""};
  id.type = type;
  id.storage = storage;
  id.dimension = dimension;
  return state().define(std::move(id));
}

// Adds a pending error, as the engine does when a call fails.
STANDIN_EXPORT void StandIn_AddError(std::int32_t severity, const char* narrow, const wchar_t* wide) {
  std::lock_guard<std::mutex> g(state().lock);
  if (state().errors.size() < standin::kMostErrors)
    state().errors.push_back({severity, {narrow ? narrow : "", wide ? wide : L""}});
}

// Adds a procedure to the model with the kinds of its arguments (its prototype) and the result its runs
// give; each argument is held by an identifier of the model with the kind's storage, which
// VelmoProcedureArgumentHandleCreate hands out. Returns the number of procedures, 0 when full.
STANDIN_EXPORT int StandIn_DefineProcedure(const char* narrow, const wchar_t* wide, int count,
                                           const std::int32_t* prototype, std::int32_t result) {
  std::lock_guard<std::mutex> g(state().lock);
  auto& s = state();
  if (count < 0 || static_cast<size_t>(count) > standin::kMostProcedureArguments ||
      s.procedures.size() >= standin::kMostProcedures)
    return 0;
  standin::Procedure p;
  p.name = {narrow ? narrow : "", wide ? wide : L""};
  p.prototype.assign(prototype, prototype + count);
  p.result = result;
  p.firstArgument = s.identifiers.size();
  for (int i = 0; i < count; ++i) {
    standin::Identifier argument;
    argument.name = {p.name.narrow + "." + std::to_string(i), p.name.wide + L"." + std::to_wstring(i)};
    argument.storage = prototype[i] & 0xF;
    s.identifiers.push_back(argument);
  }
  s.procedures.push_back(p);
  return static_cast<int>(s.procedures.size());
}

// How often a procedure of the model has run (-1: no such procedure), and what its last run received: the
// arguments' texts, each ended by "\n", copied with a terminator when they fit; the copy returns the size
// it needs, or 0 for no such procedure.
STANDIN_EXPORT int StandIn_ProcedureRuns(const char* narrow) {
  std::lock_guard<std::mutex> g(state().lock);
  for (const auto& p : state().procedures)
    if (p.name.narrow == narrow) return p.runs;
  return -1;
}
STANDIN_EXPORT int StandIn_CopyProcedureArguments(const char* narrow, char* buffer, int size) {
  std::lock_guard<std::mutex> g(state().lock);
  for (const auto& p : state().procedures) {
    if (p.name.narrow != narrow) continue;
    std::string text;
    for (const auto& a : p.lastArguments) text += a + "\n";
    if (buffer != nullptr && size > static_cast<int>(text.size())) std::memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<int>(text.size()) + 1;
  }
  return 0;
}

// Gives an identifier of the model its domain (sets named by their narrow names, each ended by "\n"), the
// dimension left after slicing (-1: none) and, for element-valued identifiers, the set of its values (null:
// none). Returns 1, or 0 when a name is not in the model.
STANDIN_EXPORT int StandIn_SetIdentifierDomain(const char* identifier, const char* domain, std::int32_t sliced,
                                               const char* range) {
  std::lock_guard<std::mutex> g(state().lock);
  auto& s = state();
  const long index = s.identifierNamed(identifier);
  if (index < 0) return 0;
  std::vector<size_t> sets;
  std::string rest = domain ? domain : "";
  while (!rest.empty() && sets.size() < 32) {
    const size_t end = rest.find('\n');
    const long set = s.identifierNamed(rest.substr(0, end).c_str());
    if (set < 0) return 0;
    sets.push_back(static_cast<size_t>(set));
    rest = end == std::string::npos ? std::string() : rest.substr(end + 1);
  }
  const long rangeSet = range ? s.identifierNamed(range) : -1;
  if (range != nullptr && rangeSet < 0) return 0;
  standin::Identifier& id = s.identifiers[static_cast<size_t>(index)];
  id.domain = sets;
  id.dimension = static_cast<std::int32_t>(sets.size());
  id.slicedDimension = sliced;
  id.range = rangeSet;
  return 1;
}

// The next call of an entry point returns `result` and changes nothing in the model, whatever else is
// scripted; later calls answer as before.
STANDIN_EXPORT void StandIn_SetNextResult(const char* entry, std::int32_t result) {
  std::lock_guard<std::mutex> g(state().lock);
  state().nextResults[entry] = result;
}

// The next call of an entry point that answers a number throws an exception of no standard type, as an
// engine that lets one of its own escape would; later calls answer as before.
STANDIN_EXPORT void StandIn_ThrowNext(const char* entry) {
  std::lock_guard<std::mutex> g(state().lock);
  state().throwNext.emplace(entry);
}

// The thread that made the `index`th logged call, numbered from 1 in the order threads first called; 0 past
// the log's end.
STANDIN_EXPORT int StandIn_CallThread(int index) {
  std::lock_guard<std::mutex> g(state().lock);
  const auto& t = state().logThreads;
  return index >= 0 && static_cast<size_t>(index) < t.size() ? t[static_cast<size_t>(index)] : 0;
}

// How many identifier handles are open.
STANDIN_EXPORT int StandIn_OpenHandles() {
  std::lock_guard<std::mutex> g(state().lock);
  return static_cast<int>(state().handles.size());
}

// How many procedure handles are open.
STANDIN_EXPORT int StandIn_OpenProcedureHandles() {
  std::lock_guard<std::mutex> g(state().lock);
  return static_cast<int>(state().procedureHandles.size());
}

STANDIN_EXPORT void StandIn_SetProcedureArguments(int count) {
  std::lock_guard<std::mutex> g(state().lock);
  state().procedureArguments = count < 0 ? 0 : std::min(count, 64);
}

STANDIN_EXPORT void StandIn_RecordsAreText(int on) {
  std::lock_guard<std::mutex> g(state().lock);
  state().recordsAreText = on != 0;
}

STANDIN_EXPORT std::int32_t StandIn_CallInterrupt(std::int32_t argument) {
  velmoifc_2_21::InterruptCallback cb;
  {
    std::lock_guard<std::mutex> g(state().lock);
    cb = state().callback;
  }
  return cb ? cb(argument) : -1;
}

// The next call of an entry point that answers a number throws the modelling system's own exception with
// `text`; later calls answer as before.
STANDIN_EXPORT void StandIn_ThrowVelmoNext(const char* entry, const char* text) {
  std::lock_guard<std::mutex> g(state().lock);
  state().velmoThrowNext[entry] = text;
}

// Runs of a procedure of the model last `milliseconds` (at most 10 s; 0: no time), asking the installed
// interrupt call-back every few milliseconds; a run it interrupts fails.
STANDIN_EXPORT void StandIn_SetProcedureRunTime(const char* narrow, int milliseconds) {
  std::lock_guard<std::mutex> g(state().lock);
  if (milliseconds <= 0) {
    state().runTimes.erase(narrow);
  } else {
    state().runTimes[narrow] = std::min(milliseconds, 10000);
  }
}

// The command line the last project was opened with, copied with its terminator when it fits; returns the
// size it needs in wide characters.
STANDIN_EXPORT int StandIn_CopyLastCommandLine(wchar_t* buffer, int size) {
  std::lock_guard<std::mutex> g(state().lock);
  const std::wstring& text = state().lastCommandLine;
  const int needed = static_cast<int>(text.size()) + 1;
  if (buffer != nullptr && size >= needed) std::copy(text.c_str(), text.c_str() + needed, buffer);
  return needed;
}

// Whether an interrupt call-back is installed.
STANDIN_EXPORT int StandIn_InterruptInstalled() {
  std::lock_guard<std::mutex> g(state().lock);
  return state().callback != nullptr ? 1 : 0;
}

// Whether any thread holds the engine's control.
STANDIN_EXPORT int StandIn_ControlHeld() {
  std::lock_guard<std::mutex> g(state().lock);
  return state().controlHeld ? 1 : 0;
}

STANDIN_EXPORT void StandIn_Quiet(int on) { standin::quiet.store(on != 0); }

STANDIN_EXPORT int StandIn_FileSystemCount() {
  std::lock_guard<std::mutex> g(state().lock);
  return static_cast<int>(state().fileSystems.size());
}

// A registered file system, for a test that plays the modelling system calling its slots; null past the last.
STANDIN_EXPORT const void* StandIn_FileSystem(int index) {
  std::lock_guard<std::mutex> g(state().lock);
  if (index < 0 || static_cast<size_t>(index) >= state().fileSystems.size()) return nullptr;
  return *std::next(state().fileSystems.begin(), index);
}

// The hub object that this library's hub entry point returns.
#if defined(STANDIN_HUB_LIBRARY)
STANDIN_EXPORT void* StandIn_HubObject() { return &state().currentHub; }
#else
STANDIN_EXPORT void* StandIn_HubObject() { return &state().olderHub; }
#endif


// Raise an event on this library's hub from the calling thread, as the modelling system does.
STANDIN_EXPORT int StandIn_RaiseSolverInfo(const wchar_t* name, const wchar_t* version, int kind) {
  SolverInfoEvent event(state().sender, name ? name : L"", version ? version : L"", kind);
  return raiseOnHub(event);
}
STANDIN_EXPORT int StandIn_RaiseDiscard() {
  VelmoDiscardEvent event(state().sender);
  return raiseOnHub(event);
}
STANDIN_EXPORT int StandIn_RaiseInterrupt() {
  InterruptEvent event(state().sender);
  return raiseOnHub(event);
}
// Raises an interrupt with a context and gives the result the handlers left; returns how many ran.
STANDIN_EXPORT int StandIn_RaiseInterruptIn(std::int32_t context, std::int32_t* result) {
  InterruptEvent event(state().sender, context);
  const int ran = raiseOnHub(event);
  if (result != nullptr) *result = event.getResult();
  return ran;
}
// The version VelmoGetVersionNumber answers (0.0.0.0 after a reset).
STANDIN_EXPORT void StandIn_SetVersionNumber(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d) {
  std::lock_guard<std::mutex> g(state().lock);
  const std::int32_t v[4] = {a, b, c, d};
  std::copy(v, v + 4, state().versionNumber);
}
// Gives a procedure of the model a body (null: none); 0 when there is no such procedure.
STANDIN_EXPORT int StandIn_SetProcedureHook(const char* narrow, std::int32_t (*hook)(void*, std::int32_t),
                                            void* context) {
  std::lock_guard<std::mutex> g(state().lock);
  for (auto& p : state().procedures) {
    if (p.name.narrow != narrow) continue;
    p.hook = hook;
    p.hookContext = context;
    return 1;
  }
  return 0;
}
// The next `count` runs of a procedure of the model end as `codes` say, in order: 0 succeeds, any other
// number fails the run with that error code. Later runs succeed.
STANDIN_EXPORT void StandIn_SetProcedureOutcomes(const char* narrow, const std::int32_t* codes, int count) {
  std::lock_guard<std::mutex> g(state().lock);
  auto& queue = state().runFailures[narrow ? narrow : ""];
  queue.clear();
  for (int i = 0; codes != nullptr && i < count && i < 1000; ++i) queue.push_back(codes[i]);
}
// The object that sends the raised events.
STANDIN_EXPORT void* StandIn_EventSender() { return &state().sender; }

}  // extern "C"
