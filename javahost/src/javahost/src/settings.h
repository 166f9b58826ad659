#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/EnvMap.h"

namespace javahost {

// A static Java method taking one String[] and returning nothing, with the strings passed to it.
struct ClassMethodCall {
  std::string className;  // with dots: org.example.Main
  std::string methodName = "main";
  std::vector<std::string> params;
};

// The Java program and how it runs.
struct JavaConfig {
  std::string jvmDllPath;
  std::string jvmJarPath;
  std::vector<std::string> jvmOptions;
  std::string stdOutFile;
  std::string stdErrFile;
  bool overWriteFiles = true;
  bool overrideConsoleHandler = true;
  ClassMethodCall startMethod;
  ClassMethodCall stopMethod;  // empty class name: stopped through System.exit(0)
};

// The settings file beside the program.
struct ServiceSettings {
  std::string serviceName;
  JavaConfig config;
  std::string serviceWrapperLogConfig;  // empty: no logging
  std::string tunnelConfigFile;         // empty: no tunnels
};

struct TunnelDefinition {
  std::string bindURI;
  std::string bindOptions;
  std::string connectURI;
  std::string connectOptions;
};

// The tunnel file.
struct TunnelSettings {
  int32_t socketBufferSize = 1048576;
  std::vector<TunnelDefinition> tunnels;
};

// The settings file of the program at `programPath`: its file name's extension (the part from the last "."
// of the file name, not of the folders) replaced by ".cfg", or ".cfg" appended when the name has none.
// "./.cfg" for an empty path.
std::string settingsFilePath(const std::string& programPath);
// The same for the running program (/proc/self/exe).
std::string settingsFilePath();

// Fill the records from a JSON file (comments allowed). A missing, unreadable or empty file leaves every
// field as it is. Keys of the wrong kind are ignored.
// Failure: std::runtime_error "json parse error" for text that is not JSON; the JSON value library's
// conversion and range errors for list elements that are not texts and an out-of-range socketBufferSize.
void readSettings(const std::string& path, ServiceSettings& settings);
void readTunnelSettings(const std::string& path, TunnelSettings& settings);

// Replaces every "${NAME}" in `text` by the variable's value from `env` (nothing when unset); the
// replacement is not scanned again.
void expandEnvironmentReferences(std::string& text, const Common::EnvMap& env);
// The settings' texts, in the order the program expands them at start.
void expandEnvironmentReferences(ServiceSettings& settings, const Common::EnvMap& env);
// The four texts of every tunnel.
void expandEnvironmentReferences(TunnelSettings& settings, const Common::EnvMap& env);

// When javahost runs as root, the text that refuses a file it is about to read, load or run (`what` says
// which: "the settings file") because someone other than root could change the file or a folder on the
// way to it. Empty when running as another user, for an empty path, and when only root could change it.
std::string refusalAsRoot(const std::string& what, const std::string& path);

// A narrow text in the current locale as wide text.
// Failure: std::runtime_error "mbstowcs: conversion failed".
std::wstring toWideString(const std::string& text);

}  // namespace javahost
