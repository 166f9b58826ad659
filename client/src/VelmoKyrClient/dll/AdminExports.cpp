// The publishing and administration exports: each forwards to its implementation in the client core.

#include "VelmoKyrClient/AdminExports.h"
#include "exports/admin/AdminExports.h"
#include "exports/publishing/PublishingExports.h"

using namespace velmokyr::client;

extern "C" {

// Under C linkage the symbol carries only the function's name, so a caller that binds by name gets
// no link error when a parameter is added, dropped or reordered. All three arguments here are
// char*, so a swap in the forwarding call would compile as well; keep both lists in step.
int KYRP_UpdateVelmoVersionInfo(char* id, char* description, char* authorization) {
  return updateVelmoVersionInfo(id, description, authorization);
}
// The update call takes description and authorization as char*, while here both are int. An int
// passed by value can't bring text back by itself, so it is handed on unchanged for the
// implementation to interpret.
int KYRP_GetVelmoVersionInfo(char* id, int description, int storedID, int authorization) {
  return getVelmoVersionInfo(id, description, storedID, authorization);
}
int KYRP_DeleteVelmoVersion(char* id) { return deleteVelmoVersion(id); }
// Set first, then one int for each property. All four have the same type, so only their position
// tells them apart.
int KYRP_RetrieveVelmoVersionListInSet(int setHandle, int descrHandle, int storageHandle, int authHandle) {
  return retrieveVelmoVersionListInSet(setHandle, descrHandle, storageHandle, authHandle);
}
// A model is keyed by projectID together with projectVersion, and velmoVersionID is a further
// property of it. Six char* in a row leave the order unchecked by the compiler.
int KYRP_UpdateModelInfo(char* projectID, char* projectVersion, char* description, char* velmoVersionID,
                         char* attributes, char* authorization) {
  return updateModelInfo(projectID, projectVersion, description, velmoVersionID, attributes, authorization);
}
// The key pair comes in as text. existing is an int* and can be written through directly, unlike
// the int arguments around it. storedID sits between attributes and existing, a place that has no
// counterpart in KYRP_UpdateModelInfo.
int KYRP_GetModelInfo(char* projectID, char* projectVersion, int description, int velmoVersion, int attributes,
                      int storedID, int* existing, int authorization) {
  return getModelInfo(projectID, projectVersion, description, velmoVersion, attributes, storedID, existing,
                      authorization);
}
// Both parts of the key are needed, whereas KYRP_DeleteVelmoVersion manages with a single id.
int KYRP_DeleteModel(char* projectID, char* projectVersion) { return deleteModel(projectID, projectVersion); }
// The property order follows KYRP_GetModelInfo: description, velmo version, attributes, storage,
// existence, authorization. Existence is a plain int here and not an int*, since one int could not
// hold an answer for each model in a list.
int KYRP_RetrieveModelListInSet(int setHandle, int nameHandle, int verHandle, int descrHandle, int velmoHandle,
                                int attrHandle, int storageHandle, int existHandle, int authHandle) {
  return retrieveModelListInSet(setHandle, nameHandle, verHandle, descrHandle, velmoHandle, attrHandle,
                                storageHandle, existHandle, authHandle);
}
// The parameters have no names because nothing is forwarded: the implementation is called without
// arguments, so its result can't depend on them. The list still fixes the signature that callers
// compile against.
int KYRP_PublishVelmoVersion(char*, char*, char*, char*) { return publishVelmoVersion(); }
int KYRP_PublishModel(char*, char*, char*, char*, char*, char*, char*, int, char*) { return publishModel(); }
int KYRP_GetVelmoVersionPackManifestInfo(char*, char*, int) { return getVelmoVersionPackManifestInfo(); }

int KYRA_AddEnvironment(char* environment, char* description, char* authorization) {
  return addEnvironment(environment, description, authorization);
}
int KYRA_AddGroup(char* environment, char* group, char* description) {
  return addGroup(environment, group, description);
}
int KYRA_AddUser(char* environment, char* username, char* fullname, char* email, char* password) {
  return addUser(environment, username, fullname, email, password);
}
// User and group each bring their own environment, so the two can differ: ("A", "ann", "B",
// "staff") names user ann of A and group staff of B. Whether such a pair is accepted is decided in
// the implementation.
int KYRA_AssociateUserGroup(char* userEnv, char* username, char* groupEnv, char* group) {
  return associateUserGroup(userEnv, username, groupEnv, group);
}
int KYRA_RemoveEnvironment(char* environment) { return removeEnvironment(environment); }
int KYRA_RemoveGroup(char* environment, char* group) { return removeGroup(environment, group); }
int KYRA_RemoveUser(char* environment, char* username) { return removeUser(environment, username); }
// Takes the same four values in the same order as KYRA_AssociateUserGroup, so a caller can undo a
// link with the arguments that made it.
int KYRA_DisassociateUserGroup(char* userEnv, char* username, char* groupEnv, char* group) {
  return disassociateUserGroup(userEnv, username, groupEnv, group);
}
// Takes no description, unlike KYRA_AddEnvironment, so the second argument here is the
// authorization and not the text that stands second there.
int KYRA_UpdateEnvironment(char* environment, char* authorization) {
  return updateEnvironment(environment, authorization);
}
int KYRA_UpdateUser(char* environment, char* username, char* fullname, char* email, char* password) {
  return updateUser(environment, username, fullname, email, password);
}
int KYRA_GetCurrentUserGroupListInSet(int grpSetHandle, int grpNameHandle) {
  return getCurrentUserGroupListInSet(grpSetHandle, grpNameHandle);
}
int KYRA_GetEnvironmentListInSet(int setHandle, int nameHandle, int descrHandle, int authHandle) {
  return getEnvironmentListInSet(setHandle, nameHandle, descrHandle, authHandle);
}
// Only environment is input text. The two set handles come first, group before user, then the two
// name handles in the same order, and usrGrpHandle last.
int KYRA_GetEntityListInSet(char* environment, int grpSetHandle, int usrSetHandle, int grpNameHandle,
                            int usrNameHandle, int usrGrpHandle) {
  return getEntityListInSet(environment, grpSetHandle, usrSetHandle, grpNameHandle, usrNameHandle, usrGrpHandle);
}
int KYRA_GetCurrentUserDetails(int fullName, int email) { return getCurrentUserDetails(fullName, email); }
int KYR_RetrieveAccountInfo(int setHandle, int characteristicsMapHandle) {
  return retrieveAccountInfo(setHandle, characteristicsMapHandle);
}

}  // extern "C"
