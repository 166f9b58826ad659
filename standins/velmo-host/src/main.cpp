// velmo-host: the stand-in modelling system as a program, for the demo and for trying exports by hand.
// Test-only; never shipped.
//
//   velmo-host --engine FOLDER --client LIBRARY [--script FILE]
//
// Reads one command a line (from the script, else standard input); blank lines and lines starting with
// "#" are skipped. Words are separated by blanks; a word in double quotes may hold blanks.
//   string NAME VALUE            defines a scalar string identifier of the model with that value
//   argument NAME VALUE          adds a start-up argument (the model's kyr::ReadArguments)
//   call EXPORT ARG...           calls an export; ARG is i:NUMBER, t:TEXT (in the engine's encoding),
//                                id:NAME (the handle of an identifier defined before), v:NAME (that
//                                identifier's current text, as a text), out (an int the
//                                export writes) or null; prints "EXPORT = RESULT" and "out = N" per out
//   print NAME                   prints "NAME = VALUE", the identifier's current text
//   expect EXPORT RESULT         ends the program with 1 unless the last call of EXPORT gave RESULT
//   procedure NAME KIND...       adds a procedure to the model (ASCII name) with the engine's kinds of its
//                                arguments; the engine counts its runs and keeps what the last run received
//   runs NAME                    prints "runs NAME = N", then "argument NAME.K = TEXT" per argument the
//                                procedure's last run received
//   raise discard                raises the discard event on the modelling system's hub; prints
//                                "raise discard = N", how many handlers ran
//   raise solver NAME VERSION K  raises a solver event of kind K (0 started, 1 ended); prints
//                                "raise solver = N"
//   hook NAME                    calls the engine's test hook NAME, which takes nothing and gives an int;
//                                prints "NAME = N"
// Ends with 0 after the last command, 1 at the first failed expectation, 2 for a malformed command.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "VelmoHost.h"

namespace {

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::string word;
  bool quoted = false;
  bool inWord = false;
  for (char ch : line) {
    if (ch == '"') {
      quoted = !quoted;
      inWord = true;
    } else if (!quoted && (ch == ' ' || ch == '\t')) {
      if (inWord) out.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += ch;
      inWord = true;
    }
  }
  if (inWord) out.push_back(word);
  return out;
}

// The client library's threads run until the process ends: leave without running static destructors.
[[noreturn]] void finish(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(code);
}

// The most text of a procedure's received arguments that "runs" prints.
constexpr int kMostArgumentText = 1 << 16;

int usage() {
  std::cerr << "usage: velmo-host --engine FOLDER --client LIBRARY [--script FILE]" << std::endl;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string engine, client, script;
  for (int k = 1; k + 1 < argc; k += 2) {
    const std::string arg = argv[k];
    if (arg == "--engine") engine = argv[k + 1];
    else if (arg == "--client") client = argv[k + 1];
    else if (arg == "--script") script = argv[k + 1];
    else return usage();
  }
  if (engine.empty() || client.empty() || argc % 2 == 0) return usage();

  std::ifstream file;
  if (!script.empty()) {
    file.open(script);
    if (!file) {
      std::cerr << "velmo-host: cannot read " << script << std::endl;
      return 2;
    }
  }
  std::istream& in = script.empty() ? std::cin : file;
  try {
    velmohost::VelmoHost host(engine, client);
    std::map<std::string, int> handles;
    std::map<std::string, std::string> arguments;
    std::map<std::string, int> results;
    for (std::string line; std::getline(in, line);) {
      const std::vector<std::string> w = words(line);
      if (w.empty() || w[0][0] == '#') continue;
      if (w[0] == "string" && w.size() == 3) {
        handles[w[1]] = host.defineString(w[1], w[2]);
      } else if (w[0] == "argument" && w.size() == 3) {
        arguments[w[1]] = w[2];
        host.setStartupArguments(arguments);
      } else if (w[0] == "call" && w.size() >= 2) {
        std::vector<velmohost::Argument> args;
        for (size_t i = 2; i < w.size(); ++i) {
          velmohost::Argument a;
          const std::string& word = w[i];
          if (word.rfind("i:", 0) == 0) {
            a.kind = velmohost::Argument::Int;
            a.value = std::stoll(word.substr(2));
          } else if (word.rfind("t:", 0) == 0) {
            a.kind = velmohost::Argument::Text;
            a.text = word.substr(2);
          } else if (word.rfind("id:", 0) == 0 && handles.count(word.substr(3))) {
            a.kind = velmohost::Argument::Int;
            a.value = handles[word.substr(3)];
          } else if (word.rfind("v:", 0) == 0 && handles.count(word.substr(2))) {
            a.kind = velmohost::Argument::Text;
            a.text = host.stringValue(handles[word.substr(2)]);
          } else if (word == "out") {
            a.kind = velmohost::Argument::IntOut;
          } else if (word == "null") {
            a.kind = velmohost::Argument::Null;
          } else {
            std::cerr << "velmo-host: bad argument '" << word << "'" << std::endl;
            finish(2);
          }
          args.push_back(a);
        }
        std::vector<int> outs;
        const int result = host.call(w[1], args, &outs);
        results[w[1]] = result;
        std::cout << w[1] << " = " << result << std::endl;
        for (int out : outs) std::cout << "out = " << out << std::endl;
      } else if (w[0] == "print" && w.size() == 2 && handles.count(w[1])) {
        std::cout << w[1] << " = " << host.stringValue(handles[w[1]]) << std::endl;
      } else if (w[0] == "procedure" && w.size() >= 2) {
        std::vector<std::int32_t> prototype;
        for (size_t i = 2; i < w.size(); ++i) prototype.push_back(std::stoi(w[i]));
        const std::wstring wide(w[1].begin(), w[1].end());
        if (host.engineFunction<int(const char*, const wchar_t*, int, const std::int32_t*, std::int32_t)>(
                "StandIn_DefineProcedure")(w[1].c_str(), wide.c_str(), static_cast<int>(prototype.size()),
                                           prototype.data(), 1) == 0) {
          std::cerr << "velmo-host: the model takes no procedure '" << w[1] << "'" << std::endl;
          finish(2);
        }
      } else if (w[0] == "runs" && w.size() == 2) {
        std::cout << "runs " << w[1] << " = " << host.engineFunction<int(const char*)>("StandIn_ProcedureRuns")(
                                                     w[1].c_str())
                  << std::endl;
        const auto copy = host.engineFunction<int(const char*, char*, int)>("StandIn_CopyProcedureArguments");
        const int size = copy(w[1].c_str(), nullptr, 0);
        if (size > 0 && size <= kMostArgumentText) {
          std::string received(static_cast<size_t>(size), '\0');
          copy(w[1].c_str(), &received[0], size);
          received.resize(static_cast<size_t>(size) - 1);
          std::istringstream lines(received);
          int k = 0;
          for (std::string argument; std::getline(lines, argument); ++k)
            std::cout << "argument " << w[1] << "." << k << " = " << argument << std::endl;
        }
      } else if (w[0] == "raise" && w.size() == 2 && w[1] == "discard") {
        std::cout << "raise discard = " << host.raiseDiscard() << std::endl;
      } else if (w[0] == "raise" && w.size() == 5 && w[1] == "solver") {
        std::cout << "raise solver = " << host.raiseSolverInfo(w[2], w[3], std::stoi(w[4])) << std::endl;
      } else if (w[0] == "hook" && w.size() == 2) {
        std::cout << w[1] << " = " << host.engineFunction<int()>(w[1].c_str())() << std::endl;
      } else if (w[0] == "expect" && w.size() == 3) {
        if (!results.count(w[1]) || results[w[1]] != std::stoi(w[2])) {
          std::cerr << "velmo-host: " << w[1] << " did not give " << w[2] << std::endl;
          finish(1);
        }
      } else {
        std::cerr << "velmo-host: bad command: " << line << std::endl;
        finish(2);
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "velmo-host: " << e.what() << std::endl;
    finish(2);
  }
  finish(0);
}
