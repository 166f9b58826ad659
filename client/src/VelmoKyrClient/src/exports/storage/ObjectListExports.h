#pragma once

// What the object listing and information exports of central storage do; the exported functions only
// forward here. Each runs in the export frame (ExportFrame.h): 1 on success, 0 with the reason in the last
// error.

namespace velmokyr {
namespace client {

// One page of the objects of a bucket into a set, with file name, type, version count and, per `effective`,
// the authorization text or the signed-in user's effective rights (0 to 7).
int listObjectsInSet(bool effective, const char* path, const char* separator, int maxKeys, int offset,
                     int setHandle, int fileNameHandle, int typeHandle, int versionsHandle, int authHandle);
// One page of the versions of an object into a set, with size and creation date.
int listVersionsInSet(const char* path, const char* separator, const char* label, int maxKeys, int offset,
                      int setHandle, int sizeHandle, int dateHandle);
int getObjectInfo(const char* path, const char* separator, const char* label, int fileName, int fileType,
                  int* versions, int authorization, int lastVersionID);
int getVersionInfo(const char* id, int path, int bucket, int label, int* size, int date);
int getEffectiveObjectInfo(const char* path, const char* separator, const char* label, int fileName, int fileType,
                           int* versions, int* effectiveAuth, int lastVersionID);

}  // namespace client
}  // namespace velmokyr
