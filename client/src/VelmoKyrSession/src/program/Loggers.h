#pragma once

#include <log4cxx/logger.h>

// The names a log configuration refers to for each part of the session host.
namespace SessionLoggerNames {
inline constexpr const char* VelmoKyrSession = "KYR.VelmoKyrSession";
inline constexpr const char* VelmoSession = "KYR.VelmoSession";
inline constexpr const char* StarterSynchronizationCallback = "KYR.StarterSynchronizationCallback";
inline constexpr const char* WebUISessionManager = "KYR.WebUISessionManager";
inline constexpr const char* NodeJSService = "KYR.NodeJSService";
inline constexpr const char* StarterLibUpdate = "KYR.StarterLib.Update";
inline constexpr const char* StarterLibVelmopack = "KYR.StarterLib.velmopack";
}  // namespace SessionLoggerNames

// "KYR.VelmoKyrSession": the program, its set-up and the session road. Obtained with the program's static
// objects and kept until the process ends.
const log4cxx::LoggerPtr& sessionLogger();
