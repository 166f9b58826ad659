/*
 * Builds the attributes that describe this session to telemetry and starts the telemetry provider
 * with them. setupTelemetry asks sessionTelemetryAttributes for the list, which in turn reads the
 * version from the build-parameters file. Building the list is not free of side effects: in WebUI
 * mode it also changes the process environment, and this happens before the provider is
 * initialised.
 */
#include "program/TelemetrySetup.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "KYRCommon/TextConversion.h"
#include "program/BuildInfo.h"
#include "tellum/ITelemetryProvider.h"

VelmoVersionInfo readBuildParametersVersion(const std::string& path) {
  if (!std::filesystem::exists(path)) return {};
  std::ifstream in(path);
  if (!in) return {};
  nlohmann::json parameters;
  in >> parameters;
  if (!parameters.is_object() || !parameters.contains("velmoversion")) return {};
  const std::string text = parameters.at("velmoversion").get<std::string>();
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    pieces.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (pieces.size() != 4) return {};
  VelmoVersionInfo version;
  version.major = std::stoi(pieces[0]);
  version.minor = std::stoi(pieces[1]);
  version.patch = std::stoi(pieces[2]);
  version.revision = std::stoi(pieces[3]);
  return version;
}

TelemetryAttributes sessionTelemetryAttributes(const StartupOptions& options, const std::string& buildParametersPath) {
  using KYRCommon::wideStringToUtf8ForLog;
  const std::string sessionId = wideStringToUtf8ForLog(options.sessionId);
  TelemetryAttributes attributes = {
      {"service.version", buildVersion()},
      {"service.namespace", "kyr"},
      {"service.name", "session"},
      {"velmo.app.name", wideStringToUtf8ForLog(options.projectName)},
      {"velmo.app.version", wideStringToUtf8ForLog(options.projectVersion)},
      {"velmo.session.id", sessionId},
      {"velmo.session.dns", wideStringToUtf8ForLog(options.dnsName)},
      {"velmo.session.type", wideStringToUtf8ForLog(options.startupModeText)},
  };
  if (options.startupMode == StartupMode::WebUI) {
    // Every web-UI session gets an id of its own; the widget server started later reads it from the
    // environment.
    std::string guid;
    KYRCommon::newGuidString(guid);
    // Index 5 is "velmo.session.id" in the list above; inserting an entry before it would
    // overwrite the wrong attribute.
    attributes[5].second = guid;
    ::setenv("VELMO_SESSION_ID", guid.c_str(), 1);
  }
  // Keeps the id from the command line, even where WebUI mode has replaced the other one.
  attributes.emplace_back("kyr.session.id", sessionId);
  const VelmoVersionInfo velmoVersion = readBuildParametersVersion(buildParametersPath);
  if (!velmoVersion.isZero()) attributes.emplace_back("velmo.version", velmoVersion.text());
  return attributes;
}

void setupTelemetry(const StartupOptions& options, const std::string& buildParametersPath) {
  const TelemetryAttributes attributes = sessionTelemetryAttributes(options, buildParametersPath);
  // The map loses the order of the list, but no entry, as the keys are distinct.
  tellum::ITelemetryProvider::instance().initializeFromEnvironment(
      std::unordered_map<std::string, std::string>(attributes.begin(), attributes.end()));
}
