/*
 * Defines ConnectionLostException, a direct child of Exception, with its own logger.
 */
#include "ExceptionDefinition.h"

namespace DORVI {

DORVI_DEFINE_EXCEPTION(ConnectionLostException, Exception, "DORVI.Exceptions.ConnectionLostException")

}  // namespace DORVI
