/*
 * Finds the engine library, works out which of three variants it is, and creates the matching
 * binding object for the requested text flavour. A search looks through the modules already loaded
 * first, if the caller wants that, and then probes a folder; telling the two 3.13 variants apart
 * relies on a string table exported by the library. The factory keeps one object per flavour in an
 * atomic cache, so the search options matter until the first success and are ignored afterwards.
 * CreateSharedIVelmoW stays outside that cache and hands ownership to its caller.
 */
#include "velmoifc/InterfaceFactory.h"

#include <dlfcn.h>
#include <link.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "common/DynamicLib.h"
#include "velmoifc/VelmoBinding.h"

namespace velmoifc_2_21 {
namespace {

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int collectModule(dl_phdr_info* info, size_t, void* data) {
  // The main program is reported with an empty name and is skipped; returning 0 keeps the
  // iteration going.
  if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0')
    static_cast<std::vector<std::string>*>(data)->emplace_back(info->dlpi_name);
  return 0;
}

// The version table's query key: language 1033 and code page 1200 as four lower-case hex digits each.
std::string stringTableKey() {
  char key[16];
  // 1033 is 0x409 and 1200 is 0x4b0, so the key is "040904b0"; its eight digits and the final zero
  // fit the buffer.
  std::snprintf(key, sizeof key, "%04x%04x", 1033u, 1200u);
  return key;
}

// The table is a flat run of key, name and value triples that ends at the first triple holding a
// null. A table without a first entry gets its own error message.
std::string findValue(const char* const* table, const std::string& valueName) {
  if (table[0] == nullptr) throw std::runtime_error("Unable to get dll version info");
  const std::string wanted = stringTableKey();
  for (const char* const* row = table; row[0] && row[1] && row[2]; row += 3)
    if (wanted == row[0] && valueName == row[1]) return row[2];
  throw std::runtime_error("Unable to get property from dll version info.");
}

bool describesUnicode(const std::string& description) { return description.find("Unicode") != std::string::npos; }

EngineVariant variantOf313(const std::string& path) {
  return IsUnicodeVelmoLibrary(path) ? kEngine313Unicode : kEngine313Ansi;
}


template <class Ccp314, class Ccp313asc, class Ccp313uni, class C>
iVelmoT<C>* makeFor(EngineVariant variant, const std::string& name) {
  switch (variant) {
    case kEngine314: return new Ccp314(name);
    case kEngine313Ansi: return new Ccp313asc(name);
    case kEngine313Unicode: return new Ccp313uni(name);
    default: return nullptr;
  }
}

template <class C>
void release(std::atomic<iVelmoT<C>*>& object) {
  // The exchange empties the cache before the object is released through its iFactoryManage side,
  // and an empty cache needs no work.
  if (iVelmoT<C>* p = object.exchange(nullptr)) dynamic_cast<iFactoryManage*>(p)->Release();
}

}  // namespace

EngineVariant FindLoadedVelmoLibrary(std::string& name) {
  std::vector<std::string> modules;
  dl_iterate_phdr(collectModule, &modules);
  for (const std::string& path : modules) {
    const std::string base = baseName(path);
    // The comparison covers the whole file name without regard to case, and the first match in
    // loader order wins whichever variant it is.
    if (strcasecmp(base.c_str(), kEngine314Name) == 0) {
      name = path;
      return kEngine314;
    }
    if (strcasecmp(base.c_str(), kEngine313Name) == 0) {
      name = path;
      return variantOf313(path);
    }
  }
  return kNoEngine;
}

EngineVariant LoadVelmoLibraryByName(const char* folder, std::string& name) {
  // Without a folder the search uses the one of the module that contains this function, found
  // through the function's own address.
  const std::string dir = folder != nullptr && folder[0] != '\0'
                              ? std::string(folder)
                              : Common::moduleFolderOf(reinterpret_cast<const void*>(&LoadVelmoLibraryByName));
  if (dir.empty()) return kNoEngine;
  const std::string prefix = dir.back() == '/' ? dir : dir + "/";
  {
    const std::string path = prefix + kEngine314Name;
    // The probe lives only inside this block; what the caller gets is the path and variant, not an
    // open library.
    velmoifc_Common::DynamicLib probe(path.c_str());
    if (probe.isLoaded()) {
      name = path;
      return kEngine314;
    }
  }
  const std::string path = prefix + kEngine313Name;
  velmoifc_Common::DynamicLib probe(path.c_str());
  if (!probe.isLoaded()) return kNoEngine;
  name = path;
  return IsUnicodeVelmoModule(probe) ? kEngine313Unicode : kEngine313Ansi;
}

EngineVariant FindVelmoLibrary(bool searchLoaded, const char* folder, std::string& name) {
  if (searchLoaded) {
    const EngineVariant found = FindLoadedVelmoLibrary(name);
    if (found != kNoEngine) return found;
  }
  return LoadVelmoLibraryByName(folder, name);
}

std::string ReadVersionInfoString(const std::string& path, const std::string& valueName) {
  // A library already in the process is only counted once more; its table is read in place.
  Common::DynamicLib lib;
  // A relative path or bare name is refused here before load is tried.
  if (path.empty() || path[0] != '/' || !lib.load(path))
    throw std::runtime_error("Unable to get dll version info size.");
  const auto* table = static_cast<const char* const*>(lib.symbol(kVersionInfoSymbol));
  if (table == nullptr) throw std::runtime_error("Unable to get dll version info size.");
  return findValue(table, valueName);
}

bool IsUnicodeVelmoLibrary(const std::string& path) {
  try {
    return describesUnicode(ReadVersionInfoString(path, "FileDescription"));
  } catch (const std::exception&) {
    // An unreadable table counts as not Unicode, so a 3.13 library without version information
    // ends up as kEngine313Ansi.
    return false;
  }
}

bool IsUnicodeVelmoModule(const velmoifc_Common::DynamicLib& module) {
  const auto* table = static_cast<const char* const*>(module.getProcAddress(kVersionInfoSymbol));
  if (table == nullptr) return false;
  try {
    return describesUnicode(findValue(table, "FileDescription"));
  } catch (const std::exception&) {
    return false;
  }
}

std::string SignalHubLibraryPath(const std::string& enginePath) {
  const size_t slash = enginePath.rfind('/');
  // The final slash stays in folder, so /opt/velmo/libvelmo3.dll becomes /opt/velmo/ plus the
  // hub's name, and a bare file name gives an empty folder.
  const std::string folder = slash == std::string::npos ? std::string() : enginePath.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? enginePath : enginePath.substr(slash + 1);
  // Only the engine's own file name counts; a folder that happens to be called "libvelmo..." does not.
  if (base.size() < 8 || strcasestr(base.c_str(), "libvelmo") == nullptr) throw std::runtime_error("libvelmo not found");
  return folder + kSignalHubName;
}

template <class C, class Make>
iVelmoT<C>* InterfaceFactory::get(Cache<C>& cache, bool searchLoaded, const char* folder, Make make) {
  if (iVelmoT<C>* p = cache.object.load(std::memory_order_acquire)) return p;
  std::lock_guard<std::mutex> guard(cache.lock);
  // Another thread may have filled the cache while this one waited for the lock; without this
  // second look two objects could be made.
  if (iVelmoT<C>* p = cache.object.load(std::memory_order_acquire)) return p;
  std::string name;
  const EngineVariant variant = FindVelmoLibrary(searchLoaded, folder, name);
  iVelmoT<C>* made = make(variant, name);
  // Storing null when no engine was found leaves the cache empty, so a later call searches again.
  cache.object.store(made, std::memory_order_release);
  return made;
}

iVelmoT<char>* InterfaceFactory::currentCodePage(bool searchLoaded, const char* folder) {
  return get(currentCodePage_, searchLoaded, folder,
             makeFor<iVelmoA_CCP_314, iVelmoA_CCP_313asc, iVelmoA_CCP_313uni, char>);
}

iVelmoT<char>* InterfaceFactory::utf8(bool searchLoaded, const char* folder) {
  return get(utf8_, searchLoaded, folder, makeFor<iVelmoA_UTF8_314, iVelmoA_UTF8_313asc, iVelmoA_UTF8_313uni, char>);
}

iVelmoT<wchar_t>* InterfaceFactory::wide(bool searchLoaded, const char* folder) {
  return get(wide_, searchLoaded, folder, makeFor<iVelmoW_uni_314, iVelmoW_uni_313asc, iVelmoW_uni_313uni, wchar_t>);
}

// Objects handed out by the getters belong to the factory, so their pointers end with it.
InterfaceFactory::~InterfaceFactory() {
  release(currentCodePage_.object);
  release(utf8_.object);
  release(wide_.object);
}

InterfaceFactory& InterfaceFactory::instance() {
  static InterfaceFactory factory;
  return factory;
}

iVelmoT<char>* GetIVelmoA_CCP(bool searchLoaded, const char* folder) {
  return InterfaceFactory::instance().currentCodePage(searchLoaded, folder);
}

iVelmoT<char>* GetIVelmoA_UTF8(bool searchLoaded, const char* folder) {
  return InterfaceFactory::instance().utf8(searchLoaded, folder);
}

iVelmoT<wchar_t>* GetIVelmoW(bool searchLoaded, const char* folder) {
  return InterfaceFactory::instance().wide(searchLoaded, folder);
}

std::shared_ptr<iVelmoT<wchar_t>> CreateSharedIVelmoW(bool searchLoaded, const char* folder) {
  std::string name;
  if (FindVelmoLibrary(searchLoaded, folder, name) != kEngine314) return {};
  return std::make_shared<iVelmoW_uni_314>(name);
}

}  // namespace velmoifc_2_21
