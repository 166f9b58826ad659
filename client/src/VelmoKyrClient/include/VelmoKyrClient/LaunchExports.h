#pragma once

// Exports through which a model starts services and launches containers, asks about the session it runs
// in, and opens local TCP tunnels.
//
// The service exports take texts in the engine's own form (as the start-up exports) and return 1 or 0 with
// the reason in the last error. The session access exports and the tunnel exports leave the last error as
// it is: they raise their failures as errors in the model (the tunnel exports under the category
// "kyr::tunnel"). Tunnel exports take wide texts; the starts return the local port or -1. Every export runs
// on the modelling system's thread; tunnel exports must not be called from two threads at once.

#include "common/Export.h"

extern "C" {
// Asks the server to start a service and writes the URI it listens on into connectionURI (waits 60 s).
KYR_EXPORT int KYR_Service_StartService(char* serviceName, char* imageName, char* imageVersion, char* imagePort,
                                        char* commandLine, int connectionURI);
// Launches a container from its launch record (the "json" text, or a file name ending in ".json") and
// writes the URI it listens on into connectionURI; waits 60 s, the V2 form `timeout` seconds.
KYR_EXPORT int KYR_Service_LaunchService(char* jsonSpec, char* storedApp, int maxRuntime, int maxIdle,
                                         char* performanceProfile, int connectionURI);
KYR_EXPORT int KYR_Service_LaunchServiceV2(char* jsonSpec, char* storedApp, int maxRuntime, int maxIdle,
                                           int timeout, char* performanceProfile, int connectionURI);

// 1 in the cloud (the environment variable RUNNING_IN_CLOUD not empty), 0 on premises; 1 after a failure.
KYR_EXPORT int KYR_IsRunningOnCloud();
KYR_EXPORT int GetSessionId(int sessionId);
KYR_EXPORT int GetSessionOBOAuthorizationHeader(int bearerToken);
KYR_EXPORT int GetServiceAccess(char* service, int serviceUri, int bearerToken);
// Hides the process's main window; there is none to hide here. Always 1.
KYR_EXPORT int KYR_MinimizeMainWindow();

KYR_EXPORT int KYR_Tunnel_Start(const wchar_t* contextPath);
KYR_EXPORT int KYR_Tunnel_StartWithLocalPort(int localPort, const wchar_t* contextPath);
KYR_EXPORT int KYR_Tunnel_StartGeneral(const wchar_t* destinationURI, const wchar_t* options);
KYR_EXPORT int KYR_Tunnel_StartGeneralWithLocalPort(int localPort, const wchar_t* destinationURI,
                                                    const wchar_t* options);
KYR_EXPORT void KYR_Tunnel_Stop(int localPort);
KYR_EXPORT void KYR_Tunnel_StopAll();
// Test overrides of the ticket and the back end; an empty text ends an override.
KYR_EXPORT void KYR_Tunnel_TestSetup(const wchar_t* ticket, const wchar_t* backend);
}
