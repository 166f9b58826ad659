// The service, session access and tunnel exports: each forwards to its implementation in the client core.

#include "VelmoKyrClient/LaunchExports.h"
#include "exports/service/ServiceStart.h"
#include "exports/service/SessionAccess.h"
#include "launch/TunnelManager.h"

using namespace velmokyr::client;

extern "C" {

// The port travels as text like the other image arguments, so this wrapper does no number parsing
// or range check on it.
int KYR_Service_StartService(char* serviceName, char* imageName, char* imageVersion, char* imagePort,
                             char* commandLine, int connectionURI) {
  return startService(serviceName, imageName, imageVersion, imagePort, commandLine, connectionURI);
}
// Supplies 60 as the timeout, placed between maxIdle and performanceProfile. A call with
// maxRuntime 30 and maxIdle 5 reaches launchService as 30, 5, 60, exactly what
// KYR_Service_LaunchServiceV2 passes when its timeout is 60.
int KYR_Service_LaunchService(char* jsonSpec, char* storedApp, int maxRuntime, int maxIdle, char* performanceProfile,
                              int connectionURI) {
  return launchService(jsonSpec, storedApp, maxRuntime, maxIdle, 60, performanceProfile, connectionURI);
}
// C linkage rules out overloads, so the variant with a timeout needs a name of its own. The four
// ints around it are interchangeable to the compiler, so their order matters.
int KYR_Service_LaunchServiceV2(char* jsonSpec, char* storedApp, int maxRuntime, int maxIdle, int timeout,
                                char* performanceProfile, int connectionURI) {
  return launchService(jsonSpec, storedApp, maxRuntime, maxIdle, timeout, performanceProfile, connectionURI);
}

int KYR_IsRunningOnCloud() { return isRunningOnCloud(); }
int GetSessionId(int sessionId) { return getSessionIdExport(sessionId); }
int GetSessionOBOAuthorizationHeader(int bearerToken) { return getSessionOBOAuthorizationHeader(bearerToken); }
int GetServiceAccess(char* service, int serviceUri, int bearerToken) {
  return getServiceAccessExport(service, serviceUri, bearerToken);
}
int KYR_MinimizeMainWindow() { return minimizeMainWindow(); }

int KYR_Tunnel_Start(const wchar_t* contextPath) { return tunnelStart(contextPath); }
// The local port goes first, before the text, as it does in KYR_Tunnel_StartGeneralWithLocalPort.
int KYR_Tunnel_StartWithLocalPort(int localPort, const wchar_t* contextPath) {
  return tunnelStartWithLocalPort(localPort, contextPath);
}
int KYR_Tunnel_StartGeneral(const wchar_t* destinationURI, const wchar_t* options) {
  return tunnelStartGeneral(destinationURI, options);
}
int KYR_Tunnel_StartGeneralWithLocalPort(int localPort, const wchar_t* destinationURI, const wchar_t* options) {
  return tunnelStartGeneralWithLocalPort(localPort, destinationURI, options);
}
// A tunnel is named by its local port, so the caller has to know that number even when it started
// the tunnel without choosing one. Nothing is returned, so this call can't report a port that
// matched no tunnel.
void KYR_Tunnel_Stop(int localPort) { tunnelStop(localPort); }
void KYR_Tunnel_StopAll() { tunnelStopAll(); }
void KYR_Tunnel_TestSetup(const wchar_t* ticket, const wchar_t* backend) { tunnelTestSetup(ticket, backend); }

}  // extern "C"
