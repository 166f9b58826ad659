#pragma once

// What the publishing exports do for modelling-system releases and published applications (models); the
// exported functions only forward here. Each runs in the export frame (ExportFrame.h): 1 on success, 0 with
// the reason in the last error. Their one log event carries the export's name and no argument value.

namespace velmokyr {
namespace client {

int updateVelmoVersionInfo(const char* id, const char* description, const char* authorization);
int getVelmoVersionInfo(const char* id, int description, int storedID, int authorization);
int deleteVelmoVersion(const char* id);
int retrieveVelmoVersionListInSet(int setHandle, int descrHandle, int storageHandle, int authHandle);
int updateModelInfo(const char* projectID, const char* projectVersion, const char* description,
                    const char* velmoVersionID, const char* attributes, const char* authorization);
int getModelInfo(const char* projectID, const char* projectVersion, int description, int velmoVersion, int attributes,
                 int storedID, int* existing, int authorization);
int deleteModel(const char* projectID, const char* projectVersion);
int retrieveModelListInSet(int setHandle, int nameHandle, int verHandle, int descrHandle, int velmoHandle,
                           int attrHandle, int storageHandle, int existHandle, int authHandle);
// Publishing through the client library is no longer offered: these record why and return 0, without
// reading their arguments or reaching the server.
int publishVelmoVersion();
int publishModel();
int getVelmoVersionPackManifestInfo();

}  // namespace client
}  // namespace velmokyr
