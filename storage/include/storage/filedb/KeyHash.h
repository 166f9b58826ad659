#pragma once

#include <cstddef>
#include <cstdint>

#include "common/Export.h"

namespace Storage {

// The two 31-bit key hashes a FileDB file may use; a file uses one of them for all its keys.
enum : uint8_t { kSuperFastHash = 0, kLegacyHash = 1 };

KYR_EXPORT uint32_t superFastHash(const uint8_t* data, size_t length);
KYR_EXPORT uint32_t legacyHash(const uint8_t* data, size_t length);
// The hash of the given variant (0 SuperFastHash, anything else the legacy hash).
KYR_EXPORT uint32_t keyHash(uint8_t variant, const uint8_t* data, size_t length);

}  // namespace Storage
