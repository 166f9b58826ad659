// The central-storage exports: each forwards to its implementation in the client core.

#include "VelmoKyrClient/StorageExports.h"
#include "exports/storage/BucketExports.h"
#include "exports/storage/ObjectListExports.h"
#include "exports/storage/ObjectVersionExports.h"

using namespace velmokyr::client;

extern "C" {

// Gives the modelling system unmangled C entry points to the bucket, object and version operations
// of central storage. No state is kept here and nothing is checked, converted or caught, so an
// implementation must turn its own failures into a 0 result. Text and handles pass through as
// received, and the core's return value goes back unchanged. Many neighbouring parameters share a
// type, so the compiler will not notice two swapped arguments; keep their order equal to the core
// function's.
int KYRS_CreateBucket(char* path, char* separator, char* label, char* authorization) {
  return createBucket(path, separator, label, authorization);
}
int KYRS_DeleteBucket(char* path, char* separator) { return deleteBucket(path, separator); }
int KYRS_UpdateBucket(char* path, char* separator, char* authorization) {
  return updateBucket(path, separator, authorization);
}
int KYRS_ListBucketsInSet(char* path, char* separator, int maxKeys, int offset, int setHandle, int objContHandle,
                          int authHandle, int dateHandle) {
  return listBucketsInSet(path, separator, maxKeys, offset, setHandle, objContHandle, authHandle, dateHandle);
}
// Results leave by two routes: the object count is written through the pointer, while
// authorization and date are passed by value as model identifiers for the core to fill.
int KYRS_GetBucketInfo(char* path, char* separator, char* label, int* objects, int authorization, int date) {
  return getBucketInfo(path, separator, label, objects, authorization, date);
}
// Shares listObjectsInSet with KYRS_ListObjectsEffectiveAuth; the leading false selects
// authorization texts for authHandle.
int KYRS_ListObjectsInSet(char* path, char* separator, int maxKeys, int offset, int setHandle, int fileNameHandle,
                          int typeHandle, int verContHandle, int authHandle) {
  return listObjectsInSet(false, path, separator, maxKeys, offset, setHandle, fileNameHandle, typeHandle,
                          verContHandle, authHandle);
}
// The leading true makes authHandle receive the signed-in user's rights, 0 to 7, instead of a
// text. This needs its own name because C linkage rules out overloading.
int KYRS_ListObjectsEffectiveAuth(char* path, char* separator, int maxKeys, int offset, int setHandle,
                                  int fileNameHandle, int typeHandle, int verContHandle, int authHandle) {
  return listObjectsInSet(true, path, separator, maxKeys, offset, setHandle, fileNameHandle, typeHandle,
                          verContHandle, authHandle);
}
int KYRS_ListVersionsInSet(char* path, char* separator, char* label, int maxKeys, int offset, int setHandle,
                           int sizeHandle, int dateHandle) {
  return listVersionsInSet(path, separator, label, maxKeys, offset, setHandle, sizeHandle, dateHandle);
}
int KYRS_GetObjectInfo(char* path, char* separator, char* label, int fileName, int fileType, int* versions,
                       int authorization, int lastVersionID) {
  return getObjectInfo(path, separator, label, fileName, fileType, versions, authorization, lastVersionID);
}
// Here path, bucket and label are output identifiers, not input texts as in the other exports; the
// version id alone selects what is looked up.
int KYRS_GetVersionInfo(char* id, int path, int bucket, int label, int* size, int date) {
  return getVersionInfo(id, path, bucket, label, size, date);
}
// Unlike KYRS_GetObjectInfo, the rights come back as a number through effectiveAuth, not as a text
// in a model identifier.
int KYRS_GetEffectiveObjectInfo(char* path, char* separator, char* label, int fileName, int fileType, int* versions,
                                int* effectiveAuth, int lastVersionID) {
  return getEffectiveObjectInfo(path, separator, label, fileName, fileType, versions, effectiveAuth, lastVersionID);
}
int KYRS_DeleteObjectVersion(char* versionID) { return deleteObjectVersion(versionID); }
int KYRS_DeleteObjectAllVersions(char* path, char* separator, char* label) {
  return deleteObjectAllVersions(path, separator, label);
}
int KYRS_UpdateObject(char* path, char* separator, char* label, char* authorization) {
  return updateObject(path, separator, label, authorization);
}
int KYRS_ExistsBucket(char* path, int* exists) { return existsBucket(path, exists); }
int KYRS_ExistsObject(char* path, int* exists) { return existsObject(path, exists); }
int KYRS_PutObjectVersion(char* path, char* separator, char* label, char* localFileName, char* authorization,
                          int versionID) {
  return putObjectVersion(path, separator, label, localFileName, authorization, versionID);
}
// Needs no path or label, since versionID already determines the object; the id of the added
// version goes to newVersionID.
int KYRS_UpdateObjectVersion(char* versionID, char* localFileName, int newVersionID) {
  return updateObjectVersion(versionID, localFileName, newVersionID);
}
int KYRS_GetObjectVersion(char* versionID, char* localFolder, int fileName) {
  return getObjectVersion(versionID, localFolder, fileName);
}
int KYRS_GetObjectVersionDirect(char* versionID, char* localFullFilename) {
  return getObjectVersionDirect(versionID, localFullFilename);
}
// Takes a set handle where KYRS_DeleteObjectVersion takes one id text, so a single call covers all
// the set's elements.
int KYRS_DeleteObjectVersionFromSet(const int setHandle) { return deleteObjectVersionFromSet(setHandle); }

}  // extern "C"
