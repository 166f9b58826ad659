#pragma once

// What the bucket exports of central storage do; the exported functions only forward here. Each runs in the
// export frame (ExportFrame.h): 1 on success, 0 with the reason in the last error.

namespace velmokyr {
namespace client {

int createBucket(const char* path, const char* separator, const char* label, const char* authorization);
int deleteBucket(const char* path, const char* separator);
int updateBucket(const char* path, const char* separator, const char* authorization);
int listBucketsInSet(const char* path, const char* separator, int maxKeys, int offset, int setHandle,
                     int objectsHandle, int authorizationHandle, int dateHandle);
int getBucketInfo(const char* path, const char* separator, const char* label, int* objects, int authorization,
                  int date);
int existsBucket(const char* path, int* exists);
int existsObject(const char* path, int* exists);

}  // namespace client
}  // namespace velmokyr
