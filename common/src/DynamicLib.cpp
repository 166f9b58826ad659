#include "common/DynamicLib.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <utility>

namespace Common {

DynamicLib::~DynamicLib() { unload(); }

DynamicLib::DynamicLib(DynamicLib&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)), error_(std::move(o.error_)) {}

DynamicLib& DynamicLib::operator=(DynamicLib&& o) noexcept {
  if (this != &o) {
    unload();
    handle_ = std::exchange(o.handle_, nullptr);
    error_ = std::move(o.error_);
  }
  return *this;
}

bool DynamicLib::load(const std::string& path) {
  unload();
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* e = dlerror();
    error_ = e ? e : "unknown loader error";
    return false;
  }
  error_.clear();
  return true;
}

void DynamicLib::unload() {
  if (handle_ != nullptr) dlclose(handle_);
  handle_ = nullptr;
}

void* DynamicLib::symbol(const char* name) const {
  if (handle_ == nullptr || name == nullptr) return nullptr;
  dlerror();
  void* p = dlsym(handle_, name);
  if (p == nullptr) {
    const char* e = dlerror();
    error_ = e ? e : std::string("symbol not found: ") + name;
  }
  return p;
}

std::string modulePathOf(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  std::string path = info.dli_fname;
  if (!path.empty() && path[0] != '/') {
    // The program itself may be reported by the name it was started with.
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) != nullptr) path = resolved;
  }
  return path;
}

std::string moduleFolderOf(const void* address) {
  const std::string path = modulePathOf(address);
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string programFolder() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace Common
