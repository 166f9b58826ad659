/*
 * Turns the JSON settings file and tunnel file into records, fills in environment references, and
 * words the refusal of files that others could change when running as root. Reading and expanding
 * are separate steps: the readers store "${NAME}" as written, and the caller expands the record
 * afterwards. The small take functions write to their target only when the member has the right
 * kind, which is how the defaults in the records survive.
 */
#include "settings.h"

#include <unistd.h>

#include <boost/regex.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "json/Reader.h"
#include "json/Value.h"
#include "common/TextConversion.h"
#include "platform/PathTrust.h"

namespace javahost {

namespace {

// Group 1 is the name: any run of characters without a closing brace, even an empty one. A "${"
// that is never closed does not match and stays in the text.
const boost::regex& referencePattern() {
  static const boost::regex pattern(R"(\$\{([^}]*)\})");
  return pattern;
}

void takeText(const Json::Value& object, const char* key, std::string& out) {
  const Json::Value& v = object.get(key);
  if (v.isString()) out = v.asString();
}

void takeBool(const Json::Value& object, const char* key, bool& out) {
  const Json::Value& v = object.get(key);
  if (v.isBool()) out = v.asBool();
}

// The list is built aside and moved in at the end, so an element that raises leaves the target
// untouched. An empty array does replace the target.
void takeTexts(const Json::Value& object, const char* key, std::vector<std::string>& out) {
  if (!object.isMember(key)) return;
  const Json::Value& v = object.get(key);
  if (!v.isArray()) return;
  std::vector<std::string> texts;
  for (Json::ArrayIndex i = 0; i < v.size(); ++i) texts.push_back(v.get(i).asString());
  out = std::move(texts);
}

// An object member that is an object or null; null when absent or of another kind.
const Json::Value* takeObject(const Json::Value& object, const char* key) {
  if (!object.isMember(key)) return nullptr;
  const Json::Value& v = object.get(key);
  return v.isObject() ? &v : nullptr;
}

void takeCall(const Json::Value& object, const char* key, ClassMethodCall& call) {
  const Json::Value* o = takeObject(object, key);
  if (!o) return;
  // Starts from a fresh record: a call given without a method name gets "main" and no parameters,
  // whatever the record held before.
  call = ClassMethodCall();
  takeText(*o, "className", call.className);
  takeText(*o, "methodName", call.methodName);
  takeTexts(*o, "params", call.params);
}

// False when the file is missing, unreadable or empty: the caller keeps its defaults.
bool readJson(const std::string& path, Json::Value& root) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only a file of zero length counts as empty. One holding just white space goes on to the parser
  // and raises.
  if (text.empty()) return false;
  Json::Reader reader;
  if (!reader.parse(text, root, true)) throw std::runtime_error("json parse error");
  return true;
}

}  // namespace

std::string settingsFilePath(const std::string& programPath) {
  if (programPath.empty()) return "./.cfg";
  // For "/svc/host.test.exe" the last dot counts, giving "/svc/host.test.cfg". In "/opt/.hidden"
  // the slash is at 4 and the dot at 5, directly after it, so the dot belongs to the name and
  // ".cfg" is appended.
  const auto slash = programPath.rfind('/');
  const auto dot = programPath.rfind('.');
  // A dot in a folder's name is no extension of the program's file.
  const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  return (hasExtension ? programPath.substr(0, dot) : programPath) + ".cfg";
}

std::string settingsFilePath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // A cut path would name another file: no path then, as when it cannot be had at all.
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf)) return settingsFilePath(std::string());
  // readlink writes no closing zero byte, so the length must come from its result.
  return settingsFilePath(std::string(buf, static_cast<size_t>(n)));
}

// The top-level fields are taken one after another, so an error inside "config" leaves a service
// name already taken from the file but the old config in place.
void readSettings(const std::string& path, ServiceSettings& settings) {
  Json::Value root;
  if (!readJson(path, root)) return;
  takeText(root, "serviceName", settings.serviceName);
  if (const Json::Value* c = takeObject(root, "config")) {
    // Built from the defaults and then swapped in whole: a key absent from the file's "config"
    // returns to its default instead of keeping the caller's value.
    JavaConfig config;
    takeText(*c, "jvmDllPath", config.jvmDllPath);
    takeText(*c, "jvmJarPath", config.jvmJarPath);
    takeTexts(*c, "jvmOptions", config.jvmOptions);
    takeText(*c, "stdOutFile", config.stdOutFile);
    takeText(*c, "stdErrFile", config.stdErrFile);
    takeBool(*c, "overWriteFiles", config.overWriteFiles);
    takeBool(*c, "overrideConsoleHandler", config.overrideConsoleHandler);
    takeCall(*c, "startMethod", config.startMethod);
    takeCall(*c, "stopMethod", config.stopMethod);
    settings.config = std::move(config);
  }
  takeText(root, "serviceWrapperLogConfig", settings.serviceWrapperLogConfig);
  takeText(root, "tunnelConfigFile", settings.tunnelConfigFile);
}

void readTunnelSettings(const std::string& path, TunnelSettings& settings) {
  Json::Value root;
  if (path.empty() || !readJson(path, root)) return;
  const Json::Value& size = root.get("socketBufferSize");
  // 65536.5 is not integral and is ignored, while true counts as 1. A whole number too large for
  // 32 bits passes this test and makes asInt raise.
  if (size.isIntegral()) settings.socketBufferSize = size.asInt();
  if (!root.isMember("tunnels")) return;
  const Json::Value& list = root.get("tunnels");
  if (!list.isArray()) return;
  std::vector<TunnelDefinition> tunnels;
  // Each entry yields one tunnel, so a null entry gives one with four empty texts.
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    const Json::Value& entry = list.get(i);
    TunnelDefinition t;
    takeText(entry, "bindURI", t.bindURI);
    takeText(entry, "bindOptions", t.bindOptions);
    takeText(entry, "connectURI", t.connectURI);
    takeText(entry, "connectOptions", t.connectOptions);
    tunnels.push_back(std::move(t));
  }
  settings.tunnels = std::move(tunnels);
}

// Copies the stretch before each match, then the variable's value, and moves "last" past the
// match. The iterators point into the text, so it must stay unchanged until the loop is done;
// hence the separate output.
void expandEnvironmentReferences(std::string& text, const Common::EnvMap& env) {
  std::string out;
  auto last = text.cbegin();
  for (boost::sregex_iterator it(text.cbegin(), text.cend(), referencePattern()), end; it != end; ++it) {
    out.append(last, (*it)[0].first);
    out += env.get((*it)[1].str());
    last = (*it)[0].second;
  }
  out.append(last, text.cend());
  text = std::move(out);
}

// Fields are listed by hand: a text added to the settings must be added here too, or its
// references stay unexpanded.
void expandEnvironmentReferences(ServiceSettings& s, const Common::EnvMap& env) {
  auto expand = [&env](std::string& t) { expandEnvironmentReferences(t, env); };
  auto expandCall = [&](ClassMethodCall& c) {
    expand(c.className);
    expand(c.methodName);
    for (auto& p : c.params) expand(p);
  };
  expand(s.serviceName);
  expand(s.config.jvmDllPath);
  expand(s.config.jvmJarPath);
  for (auto& o : s.config.jvmOptions) expand(o);
  expand(s.config.stdOutFile);
  expand(s.config.stdErrFile);
  expandCall(s.config.startMethod);
  expandCall(s.config.stopMethod);
  expand(s.serviceWrapperLogConfig);
  expand(s.tunnelConfigFile);
}

void expandEnvironmentReferences(TunnelSettings& s, const Common::EnvMap& env) {
  for (auto& t : s.tunnels) {
    for (std::string* text : {&t.bindURI, &t.bindOptions, &t.connectURI, &t.connectOptions}) {
      expandEnvironmentReferences(*text, env);
    }
  }
}

std::string refusalAsRoot(const std::string& what, const std::string& path) {
  // The effective user decides, so a program started by another user but running with root's
  // rights is held to the rule as well.
  if (::geteuid() != 0 || path.empty()) return {};
  const std::string fault = Platform::whyOthersCouldChange(path);
  if (fault.empty()) return {};
  return what + " '" + path +
         "' and every folder above it must belong to root and be writable by no one else when javahost runs as root (" +
         fault + ")";
}

std::wstring toWideString(const std::string& text) {
  try {
    // The C library's conversion ended at the first zero byte.
    return Common::localToWide(text.c_str());
  } catch (const Common::CharSetConverter::Exception&) {
    // Callers are promised a std::runtime_error with this text, so the converter's own exception
    // type does not leave this function.
    throw std::runtime_error("mbstowcs: conversion failed");
  }
}

}  // namespace javahost
