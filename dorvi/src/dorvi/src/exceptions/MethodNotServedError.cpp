/*
 * Keeps the unserved method id beside a message built from it: id 7 gives "method id 7 not
 * served".
 */
#include "DORVI/MethodNotServedError.h"

#include <string>

namespace DORVI {

MethodNotServedError::MethodNotServedError(int methodId)
    : std::runtime_error("method id " + std::to_string(methodId) + " not served"), methodId_(methodId) {}

MethodNotServedError::~MethodNotServedError() = default;

}  // namespace DORVI
