/*
 * Defines TimeOutException through the shared macro, under Exception, not RuntimeException.
 */
#include "ExceptionDefinition.h"

namespace DORVI {

DORVI_DEFINE_EXCEPTION(TimeOutException, Exception, "DORVI.Exceptions.TimeOutException")

}  // namespace DORVI
