/*
 * Hands the base loader its file name and folder; the loading happens there.
 */
#include "launch/NetworkModule.h"

#include "net/ModulePath.h"

namespace net {

const char* const Module::kFileName = "netrel2.dll";

Module::Module() : Platform::Module<net::IModule>(kFileName, moduleFolder()) {}

Module::~Module() = default;

}  // namespace net
