#pragma once

#include <stdexcept>

#include "DORVI/Export.h"

namespace DORVI {

// Raised by a generated skeleton's invoke or notify for a method id it does not serve, before it reads or
// writes anything, so that the caller learns "method does not exist" instead of a silent empty answer.
class DORVI_API MethodNotServedError : public std::runtime_error {
public:
  explicit MethodNotServedError(int methodId);
  ~MethodNotServedError() override;
  int methodId() const { return methodId_; }

private:
  int methodId_;
};

}  // namespace DORVI
