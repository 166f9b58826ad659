#pragma once

// The central-storage exports of the client library, as the modelling system calls them on its own thread.
// A text argument points at the engine's own text (wide, or narrow in the current code page for a narrow
// engine) although declared char*; a path's folders are separated by "/" or "\" whatever the separator
// argument says. An int argument named for an output is a scalar string identifier of the model (0: no
// output); an int* output is skipped when null. Every export returns 1 or 0; a 0 leaves its reason in the
// last error (KYR_GetLastError).

#include "common/Export.h"

extern "C" {
KYR_EXPORT int KYRS_CreateBucket(char* path, char* separator, char* label, char* authorization);
KYR_EXPORT int KYRS_DeleteBucket(char* path, char* separator);
KYR_EXPORT int KYRS_UpdateBucket(char* path, char* separator, char* authorization);
// One page (maxKeys, offset) of the buckets under path into the set, with per bucket its object count,
// authorization text and creation date into parameters indexed over the set (0: skipped).
KYR_EXPORT int KYRS_ListBucketsInSet(char* path, char* separator, int maxKeys, int offset, int setHandle,
                                     int objContHandle, int authHandle, int dateHandle);
KYR_EXPORT int KYRS_GetBucketInfo(char* path, char* separator, char* label, int* objects, int authorization,
                                  int date);
// One page of the objects of a bucket into a set, with file name, type and version count, and the
// authorization text or (EffectiveAuth) the signed-in user's rights 0 to 7, in parameters over the set.
KYR_EXPORT int KYRS_ListObjectsInSet(char* path, char* separator, int maxKeys, int offset, int setHandle,
                                     int fileNameHandle, int typeHandle, int verContHandle, int authHandle);
KYR_EXPORT int KYRS_ListObjectsEffectiveAuth(char* path, char* separator, int maxKeys, int offset, int setHandle,
                                             int fileNameHandle, int typeHandle, int verContHandle, int authHandle);
KYR_EXPORT int KYRS_ListVersionsInSet(char* path, char* separator, char* label, int maxKeys, int offset,
                                      int setHandle, int sizeHandle, int dateHandle);
KYR_EXPORT int KYRS_GetObjectInfo(char* path, char* separator, char* label, int fileName, int fileType, int* versions,
                                  int authorization, int lastVersionID);
// The version's bucket path before its bucket, its bucket, its object's label, size and creation date.
KYR_EXPORT int KYRS_GetVersionInfo(char* id, int path, int bucket, int label, int* size, int date);
KYR_EXPORT int KYRS_GetEffectiveObjectInfo(char* path, char* separator, char* label, int fileName, int fileType,
                                           int* versions, int* effectiveAuth, int lastVersionID);
KYR_EXPORT int KYRS_DeleteObjectVersion(char* versionID);
KYR_EXPORT int KYRS_DeleteObjectAllVersions(char* path, char* separator, char* label);
// Replaces the object's authorization list; the signed-in user keeps every right unless the text names her.
KYR_EXPORT int KYRS_UpdateObject(char* path, char* separator, char* label, char* authorization);
KYR_EXPORT int KYRS_ExistsBucket(char* path, int* exists);
KYR_EXPORT int KYRS_ExistsObject(char* path, int* exists);
// Uploads the local file as a new version of the object (an empty authorization text gives the signed-in
// user every right alone) and writes the new version's id into versionID.
KYR_EXPORT int KYRS_PutObjectVersion(char* path, char* separator, char* label, char* localFileName,
                                     char* authorization, int versionID);
// Uploads the local file as a new version of the object that holds versionID, keeping the object's list.
KYR_EXPORT int KYRS_UpdateObjectVersion(char* versionID, char* localFileName, int newVersionID);
// Downloads the version into the folder under its stored file name, written into fileName.
KYR_EXPORT int KYRS_GetObjectVersion(char* versionID, char* localFolder, int fileName);
// Downloads the version into the named local file.
KYR_EXPORT int KYRS_GetObjectVersionDirect(char* versionID, char* localFullFilename);
// Deletes the versions whose ids are the elements of the set, in one call.
KYR_EXPORT int KYRS_DeleteObjectVersionFromSet(const int setHandle);
}
