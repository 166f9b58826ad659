#pragma once

// What the object version exports of central storage do; the exported functions only forward here. Each
// runs in the export frame (ExportFrame.h): 1 on success, 0 with the reason in the last error. The uploads
// and downloads move the file with FileTransfer.h inside the frame's attempts: a repeated attempt moves the
// whole file again.

namespace velmokyr {
namespace client {

int putObjectVersion(const char* path, const char* separator, const char* label, const char* localFileName,
                     const char* authorization, int versionIDHandle);
int updateObjectVersion(const char* versionID, const char* localFileName, int newVersionIDHandle);
int getObjectVersion(const char* versionID, const char* localFolder, int fileNameHandle);
int getObjectVersionDirect(const char* versionID, const char* localFullFilename);
int deleteObjectVersion(const char* versionID);
int deleteObjectVersionFromSet(int setHandle);
int deleteObjectAllVersions(const char* path, const char* separator, const char* label);
int updateObject(const char* path, const char* separator, const char* label, const char* authorization);

}  // namespace client
}  // namespace velmokyr
