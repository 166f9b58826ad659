/*
 * Defines InvalidUseException through the shared macro, directly under Exception.
 */
#include "ExceptionDefinition.h"

namespace DORVI {

DORVI_DEFINE_EXCEPTION(InvalidUseException, Exception, "DORVI.Exceptions.InvalidUseException")

}  // namespace DORVI
