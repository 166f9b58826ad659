#pragma once

// Exports through which a model asks about its surroundings: whether it runs in the cloud, the id of its
// session, the on-behalf-of authorization header of the signed-in user, the address and token of a web
// service of its session, and hiding the main window. They leave the last error as it is: a failure is
// raised in the model (level 1, no category) and the export returns 0 (KYR_IsRunningOnCloud: 1). A required
// output handle of 0 fails before anything is asked; after a failure every bound output receives the empty
// text. No log entry shows a token or header.
// Thread: the model's.

namespace velmokyr {
namespace client {

int isRunningOnCloud();
int getSessionIdExport(int sessionId);
int getSessionOBOAuthorizationHeader(int bearerToken);
int getServiceAccessExport(const char* service, int serviceUri, int bearerToken);
int minimizeMainWindow();

}  // namespace client
}  // namespace velmokyr
