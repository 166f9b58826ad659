#pragma once

#include <cstddef>

#include "net/DevExport.h"

// Writes the folder of the netrel-dev library file (no trailing "/") into `buffer`: at most `length`
// bytes including the terminating zero (so at most length - 1 characters; nothing is written when length
// is 0). Falls back to "./" when the folder cannot be found. Users load the network module from there.
extern "C" NETREL_DEV_API void net_getModulePath(char* buffer, size_t length);

#ifdef __cplusplus
#include <string>

namespace net {

// The folder net_getModulePath names, read as every loader of the network module reads it: into room for
// 1024 characters and the terminating zero.
inline std::string moduleFolder() {
  char folder[1024 + 1] = {};
  net_getModulePath(folder, 1024);
  return folder;
}

}  // namespace net
#endif
