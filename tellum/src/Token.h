#pragma once

#include <memory>

#include "opentelemetry/context/RuntimeContext.h"
#include "tellum/IToken.h"

namespace tellum {

// One attachment of a context to the creating thread, ended once: by detach or else by destruction.
class Token final : public IToken {
public:
  explicit Token(std::unique_ptr<opentelemetry::context::Token> token) noexcept : token_(std::move(token)) {}

  void detach() override { token_.reset(); }

private:
  std::unique_ptr<opentelemetry::context::Token> token_;
};

}  // namespace tellum
