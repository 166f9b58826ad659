/*
 * Defines RemoteNullPointerException through the shared macro, so RemoteException handlers catch
 * it.
 */
#include "ExceptionDefinition.h"

namespace DORVI {

DORVI_DEFINE_EXCEPTION(RemoteNullPointerException, RemoteException, "DORVI.Exceptions.RemoteNullPointerException")

}  // namespace DORVI
