#pragma once

// What the administration exports do with the server's user directory (environments, groups, users and
// their memberships) and account information; the exported functions only forward here. Each runs in the
// export frame (ExportFrame.h): 1 on success, 0 with the reason in the last error. Their one log event
// carries the export's name and no argument value, so no password reaches a log.

namespace velmokyr {
namespace client {

int addEnvironment(const char* environment, const char* description, const char* authorization);
int addGroup(const char* environment, const char* group, const char* description);
int addUser(const char* environment, const char* username, const char* fullname, const char* email,
            const char* password);
int associateUserGroup(const char* userEnv, const char* username, const char* groupEnv, const char* group);
int removeEnvironment(const char* environment);
int removeGroup(const char* environment, const char* group);
int removeUser(const char* environment, const char* username);
int disassociateUserGroup(const char* userEnv, const char* username, const char* groupEnv, const char* group);

// Replaces the environment's authorizations and nothing else. An authorization text without entries is
// refused: it would leave the signed-in user as the only one authorized.
int updateEnvironment(const char* environment, const char* authorization);
// Sets the password (only when one is given: an empty text leaves it as it is), then the full name and
// e-mail address; a refused password change stops before the second step.
int updateUser(const char* environment, const char* username, const char* fullname, const char* email,
               const char* password);
int getCurrentUserGroupListInSet(int grpSetHandle, int grpNameHandle);
int getEnvironmentListInSet(int setHandle, int nameHandle, int descrHandle, int authHandle);
// Adds to the sets and parameters, never empties them.
int getEntityListInSet(const char* environment, int grpSetHandle, int usrSetHandle, int grpNameHandle,
                       int usrNameHandle, int usrGrpHandle);
int getCurrentUserDetails(int fullName, int email);
// A characteristicsMapHandle of 0 fills only the set.
int retrieveAccountInfo(int setHandle, int characteristicsMapHandle);

}  // namespace client
}  // namespace velmokyr
