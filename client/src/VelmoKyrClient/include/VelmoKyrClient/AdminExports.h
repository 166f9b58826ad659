#pragma once

// The publishing and administration exports of the client library, as the modelling system calls them on
// its own thread. Text arguments as for the central-storage exports (StorageExports.h); an int argument
// named for an output is a scalar string identifier of the model (0: no output); a handle named ...Handle
// is a set or a parameter indexed over that set (0: skipped, except the set itself). Every export returns
// 1 or 0; a 0 leaves its reason in the last error (KYR_GetLastError). No argument value is logged.

#include "common/Export.h"

extern "C" {
// Modelling-system releases, named by their id.
KYR_EXPORT int KYRP_UpdateVelmoVersionInfo(char* id, char* description, char* authorization);
// storedID receives the release's identifier on the client's side.
KYR_EXPORT int KYRP_GetVelmoVersionInfo(char* id, int description, int storedID, int authorization);
KYR_EXPORT int KYRP_DeleteVelmoVersion(char* id);
KYR_EXPORT int KYRP_RetrieveVelmoVersionListInSet(int setHandle, int descrHandle, int storageHandle, int authHandle);

// Published applications, named by their id and version. Attributes travel as "##key=value" repeated.
KYR_EXPORT int KYRP_UpdateModelInfo(char* projectID, char* projectVersion, char* description, char* velmoVersionID,
                                    char* attributes, char* authorization);
KYR_EXPORT int KYRP_GetModelInfo(char* projectID, char* projectVersion, int description, int velmoVersion,
                                 int attributes, int storedID, int* existing, int authorization);
KYR_EXPORT int KYRP_DeleteModel(char* projectID, char* projectVersion);
// One element "<name> <version>" per application; existHandle may have integer or double storage.
KYR_EXPORT int KYRP_RetrieveModelListInSet(int setHandle, int nameHandle, int verHandle, int descrHandle,
                                           int velmoHandle, int attrHandle, int storageHandle, int existHandle,
                                           int authHandle);

// No longer supported: each returns 0 with the reason in the last error and reaches no server.
KYR_EXPORT int KYRP_PublishVelmoVersion(char* id, char* description, char* localFileName, char* authorization);
KYR_EXPORT int KYRP_PublishModel(char* projectID, char* projectVersion, char* description, char* localFileName,
                                 char* velmoVersionID, char* attributes, char* authorization, int existing,
                                 char* category);
KYR_EXPORT int KYRP_GetVelmoVersionPackManifestInfo(char* id, char* manifest, int kind);

// The server's user directory: environments, groups and users, each user or group named by its
// environment and its name as two texts.
KYR_EXPORT int KYRA_AddEnvironment(char* environment, char* description, char* authorization);
KYR_EXPORT int KYRA_AddGroup(char* environment, char* group, char* description);
KYR_EXPORT int KYRA_AddUser(char* environment, char* username, char* fullname, char* email, char* password);
KYR_EXPORT int KYRA_AssociateUserGroup(char* userEnv, char* username, char* groupEnv, char* group);
KYR_EXPORT int KYRA_RemoveEnvironment(char* environment);
KYR_EXPORT int KYRA_RemoveGroup(char* environment, char* group);
KYR_EXPORT int KYRA_RemoveUser(char* environment, char* username);
KYR_EXPORT int KYRA_DisassociateUserGroup(char* userEnv, char* username, char* groupEnv, char* group);
// Replaces the environment's authorizations, keeping everything else; a text without entries is refused.
KYR_EXPORT int KYRA_UpdateEnvironment(char* environment, char* authorization);
// An empty password leaves the password as it is; full name and e-mail address are set as given.
KYR_EXPORT int KYRA_UpdateUser(char* environment, char* username, char* fullname, char* email, char* password);
// Elements are entity or environment numbers in decimal.
KYR_EXPORT int KYRA_GetCurrentUserGroupListInSet(int grpSetHandle, int grpNameHandle);
KYR_EXPORT int KYRA_GetEnvironmentListInSet(int setHandle, int nameHandle, int descrHandle, int authHandle);
// Adds the environment's users and groups to the two sets (nothing is emptied) and sets usrGrpHandle, a
// numeric parameter over (users, groups), to 1 for every membership.
KYR_EXPORT int KYRA_GetEntityListInSet(char* environment, int grpSetHandle, int usrSetHandle, int grpNameHandle,
                                       int usrNameHandle, int usrGrpHandle);
KYR_EXPORT int KYRA_GetCurrentUserDetails(int fullName, int email);
// The account's characteristics: one element per key, its value in characteristicsMapHandle.
KYR_EXPORT int KYR_RetrieveAccountInfo(int setHandle, int characteristicsMapHandle);
}
