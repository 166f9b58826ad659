#pragma once

#include <string>
#include <utility>
#include <vector>

#include "program/StartupOptions.h"
#include "program/VelmoVersionInfo.h"

// Where the worker image records the modelling-system version it was built with.
inline constexpr const char* kBuildParametersFile = "/usr/local/Velmo/build-parameters.json";

// The version in the member "velmoversion" of the build-parameters file, when that is a text of exactly
// four "."-separated numbers; 0.0.0.0 for an absent or unreadable file, a value that is not an object, an
// object without the member and any other number of pieces.
// Throws std::filesystem::error when the file's status cannot be queried, nlohmann::json's parse error for
// a text that is not JSON, its type error "type must be string" for a member of another type and
// std::invalid_argument or std::out_of_range for a piece that is no int.
VelmoVersionInfo readBuildParametersVersion(const std::string& path = kBuildParametersFile);

using TelemetryAttributes = std::vector<std::pair<std::string, std::string>>;

// The telemetry resource attributes of the session, in the order they are set. In WebUI mode the session
// id attribute is a new GUID, which is also put into the environment as VELMO_SESSION_ID for processes
// started later. "velmo.version" is added when the build-parameters file yields a version.
// Throws what readBuildParametersVersion throws.
TelemetryAttributes sessionTelemetryAttributes(const StartupOptions& options,
                                               const std::string& buildParametersPath = kBuildParametersFile);

// Initialises the process's telemetry from the environment with the session's attributes; telemetry stays
// off without a collector address. Throws what sessionTelemetryAttributes throws and std::runtime_error for
// an unusable collector configuration.
void setupTelemetry(const StartupOptions& options, const std::string& buildParametersPath = kBuildParametersFile);
