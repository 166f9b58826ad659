/*
 * Defines RuntimeException through the shared macro, directly under Exception.
 */
#include "ExceptionDefinition.h"

namespace DORVI {

DORVI_DEFINE_EXCEPTION(RuntimeException, Exception, "DORVI.Exceptions.RuntimeException")

}  // namespace DORVI
