#pragma once

#include <cstddef>
#include <string>

#include "DORVI/Export.h"

namespace DORVI {

// Fills `out` from the kernel's generator. Never fails.
void randomBytes(unsigned char* out, size_t size);

// 36 characters in the dashed layout of a UUID (8-4-4-4-12 lower-case hex digits), every one of its 128
// bits random: the credential that lets a started process register back (slave ids, gateway cookies).
DORVI_API std::string registrationToken();

}  // namespace DORVI
