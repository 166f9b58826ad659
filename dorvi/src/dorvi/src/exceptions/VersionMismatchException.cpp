/*
 * Defines VersionMismatchException through the shared macro, directly under Exception.
 */
#include "ExceptionDefinition.h"

namespace DORVI {

DORVI_DEFINE_EXCEPTION(VersionMismatchException, Exception, "DORVI.Exceptions.VersionMismatchException")

}  // namespace DORVI
