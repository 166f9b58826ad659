#include "ModuleImpl.h"

// The module's one export. Never fails and starts nothing.
extern "C" NETREL_API net::IModule* GetModule() { return &net::ModuleImpl::instance(); }
