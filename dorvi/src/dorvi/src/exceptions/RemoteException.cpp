/*
 * Defines RemoteException through the shared macro, as a kind of RuntimeException.
 */
#include "ExceptionDefinition.h"

namespace DORVI {

DORVI_DEFINE_EXCEPTION(RemoteException, RuntimeException, "DORVI.Exceptions.RemoteException")

}  // namespace DORVI
