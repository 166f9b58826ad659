/*
 * Creates the case file system, puts the narrow adapter round it when the engine is not Unicode,
 * and registers it through three callbacks. The result is a shared handle whose deleter removes
 * the object from the engine, destroys it and empties the information cache. installCaseFileSystem
 * drops the previous handle first, then stores the new one.
 */
#include "cases/CaseFileSystemRegistration.h"

#include <log4cxx/logger.h>

#include "cases/DMFileSystem.h"
#include "cases/DMResourceCache.h"
#include "cases/FileSystemW2A.h"
#include "instance/DLLInstanceData.h"
#include "model/ModelInterface.h"
#include "velmoifc/iVelmoT.h"

namespace SFS {
namespace {

log4cxx::LoggerPtr caseFileSystemRegistrationLogger() {
  static const log4cxx::LoggerPtr l = log4cxx::Logger::getLogger("KYR.Client.Library.Cases.DMFileSystem");
  return l;
}

}  // namespace

FileSystemRegistrar bindingRegistrar() {
  FileSystemRegistrar r;
  r.isUnicode = [] { return velmokyr::client::requireVelmo().IsVelmoUnicode(); };
  r.add = [](void* fs, bool flag) { return velmokyr::client::requireVelmo().AddVirtualDataFileSystem(fs, flag); };
  r.remove = [](void* fs) { return velmokyr::client::requireVelmo().RemoveVirtualDataFileSystem(fs); };
  return r;
}

std::shared_ptr<void> registerCaseFileSystem(const FileSystemRegistrar& registrar) {
  // What the information cache holds was asked with an earlier sign-in, perhaps of another server.
  velmokyr::client::DMResourceCache::instance()->clearCache();
  std::unique_ptr<IFileSystem> wide(new DMFileSystem());
  std::unique_ptr<IFileSystemA> narrow;
  // Releasing wide here leaves just one of the two pointers set, which the choices below rely on.
  if (!registrar.isUnicode()) narrow.reset(new FileSystemW2A(wide.release()));
  void* const object = narrow ? static_cast<void*>(narrow.get()) : static_cast<void*>(wide.get());
  try {
    registrar.add(object, false);
  } catch (const velmoifc_2_21::MethodNotSupportedException& e) {
    LOG4CXX_INFO(caseFileSystemRegistrationLogger(), "no case file system: " << e.what());
    return nullptr;
  }
  // Copied because the deleter outlives the registrar, which installCaseFileSystem passes as a
  // temporary.
  const std::function<int(void*)> remove = registrar.remove;
  // The parameter is generic so that delete sees the interface type; a void pointer could not be
  // deleted.
  const auto release = [remove](auto* fs) {
    try {
      remove(fs);
    } catch (const std::exception& e) {
      LOG4CXX_ERROR(caseFileSystemRegistrationLogger(), "could not remove the case file system: " << e.what());
    } catch (...) {
      LOG4CXX_ERROR(caseFileSystemRegistrationLogger(), "could not remove the case file system");
    }
    delete fs;
    velmokyr::client::DMResourceCache::instance()->clearCache();
  };
  if (narrow) return std::shared_ptr<void>(narrow.release(), release);
  return std::shared_ptr<void>(wide.release(), release);
}

}  // namespace SFS

namespace velmokyr {
namespace client {

void DLLInstanceData::installCaseFileSystem() {
  // Assignment alone would register the new object before the old one was removed.
  caseFileSystem_.reset();
  // Without a modelling system in the process there is nobody to route case paths here.
  if (velmo() == nullptr) return;
  caseFileSystem_ = SFS::registerCaseFileSystem(SFS::bindingRegistrar());
}

}  // namespace client
}  // namespace velmokyr
