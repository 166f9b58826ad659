#pragma once

#include "common/Export.h"

// Marks what libdorvi.so exports: the exception family needs one typeinfo across libraries, and the value
// types are used by every program that makes remote calls.
#define DORVI_API KYR_EXPORT
