#pragma once

// What the object version exports of central storage that move no file do; the exported functions only
// forward here. Each runs in the export frame (ExportFrame.h): 1 on success, 0 with the reason in the last
// error.

namespace velmokyr {
namespace client {

int deleteObjectVersion(const char* versionID);
int deleteObjectAllVersions(const char* path, const char* separator, const char* label);
int updateObject(const char* path, const char* separator, const char* label, const char* authorization);

}  // namespace client
}  // namespace velmokyr
