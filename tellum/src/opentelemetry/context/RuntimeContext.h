#pragma once

#include <cstdint>
#include <memory>

#include "opentelemetry/Export.h"
#include "opentelemetry/context/Context.h"

namespace tellum {
namespace opentelemetry {
namespace context {

class Token;

// The current context of each thread: a stack of attached contexts per thread, kept inside this library
// only, so that every component that links it sees one stack per thread. Each operation works on the
// calling thread's stack; nothing is locked.
class OPENTELEMETRY_API RuntimeContext {
public:
  // The innermost attached context, or the empty context when none is attached.
  static Context GetCurrent() noexcept;
  // Makes `context` current until the token is detached or destroyed.
  static nostd::unique_ptr<Token> Attach(const Context& context) noexcept;
  // Removes the token's attachment together with every attachment made after it that is still in force,
  // and returns true. Returns false and changes nothing when the token's attachment is not on the calling
  // thread's stack: detached already, or made on another thread.
  static bool Detach(Token& token) noexcept;
};

// One attachment. Destroying the token detaches it (see RuntimeContext::Detach); owned by the caller of
// Attach and meant to be destroyed on the attaching thread.
class OPENTELEMETRY_API Token {
public:
  ~Token();
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;

  const Context& GetContext() const noexcept { return context_; }

private:
  friend class RuntimeContext;
  Token(const Context& context, uint64_t id) noexcept : context_(context), id_(id) {}

  const Context context_;
  // Process-wide unique, so that a token never matches another token's attachment, whatever thread or
  // address it has.
  const uint64_t id_;
};

}  // namespace context
}  // namespace opentelemetry
}  // namespace tellum
