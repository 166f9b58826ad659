/*
 * Turns object names into remote objects by asking the core, on each lookup, for the register that
 * belongs to one address and option string. The factory refuses null strings up front, while
 * getRemoteObject checks the name and the core when it is called. A lookup ends either with a
 * non-null object or with an InvalidUseException.
 */
#include "DefaultRemoteObjectProvider.h"

#include "DORVI/Exception.h"
#include "DORVI/IObjectRegister.h"
#include "DORVI/IRemoteObject.h"
#include "common/Mask.h"

namespace DORVI {

IRemoteObjectProvider* IRemoteObjectProvider::createDefaultProvider(ICore* core, const char* address,
                                                                    const char* options) {
  // Must run before the constructor call below, because building a std::string from a null pointer
  // is undefined.
  if (!address)
    throw InvalidUseException("IRemoteObjectProvider::createDefaultProvider: argument 'address' should not be null",
                              true);
  if (!options)
    throw InvalidUseException("IRemoteObjectProvider::createDefaultProvider: argument 'options' should not be null",
                              true);
  return new DefaultRemoteObjectProvider(core, address, options);
}

DefaultRemoteObjectProvider::DefaultRemoteObjectProvider(ICore* core, const std::string& address,
                                                         const std::string& options)
    : core_(core), address_(address), options_(options) {}

DefaultRemoteObjectProvider::~DefaultRemoteObjectProvider() = default;

IRemoteObject* DefaultRemoteObjectProvider::getRemoteObject(const char* name) {
  if (!name)
    throw InvalidUseException("IRemoteObjectProvider::getRemoteObject: argument 'name' should not be null", true);
  if (!core_) throw InvalidUseException("IRemoteObjectProvider::getRemoteObject: the provider has no core", true);
  Common::SmartPtr<IObjectRegister> remoteRegister(core_->getRemoteObjectRegister(address_.c_str(), options_.c_str()));
  // Handed on without a reference: the caller takes the first one.
  IRemoteObject* object = remoteRegister->lookupRemoteObject(name);
  if (!object) {
    // The text lives in a local so that c_str() stays valid while the exception is built. The
    // address passes through maskSecrets because it ends up in the message.
    const std::string text =
        std::string("unable to retrieve '") + name + "' at remote '" + Common::maskSecrets(address_) + "'";
    throw InvalidUseException(text.c_str(), true);
  }
  return object;
}

}  // namespace DORVI
