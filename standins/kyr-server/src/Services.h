#pragma once

// The services the stand-in serves, one small class each over its generated skeleton, in files of their own.

#include "AuthenticationServices.h"
#include "MessagingServices.h"
#include "Served.h"
#include "SessionServices.h"
#include "StorageServices.h"
