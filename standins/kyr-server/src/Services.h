#pragma once

// The services the stand-in serves, one small class each over its generated skeleton, in files of their own.
// Methods a test has not needed yet answer UserException kNotServed, so a client sees at once what the
// stand-in lacks.

#include "AuthenticationServices.h"
#include "MessagingServices.h"
#include "Served.h"
#include "SessionServices.h"
#include "StorageServices.h"

namespace kyrstandin {

constexpr int kNotServed = 501;
[[noreturn]] void notServed(const char* method);

}  // namespace kyrstandin
