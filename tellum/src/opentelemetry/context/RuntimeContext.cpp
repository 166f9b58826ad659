#include "opentelemetry/context/RuntimeContext.h"

#include <atomic>
#include <vector>

namespace tellum {
namespace opentelemetry {
namespace context {

namespace {

struct Attachment {
  Context context;
  uint64_t id;
};

// Attachments are matched by token id, not by context: the same context may be attached twice (an
// identifier that is not accepted re-attaches the current one), and each token must remove its own entry.
using Stack = std::vector<Attachment>;

// The stack lives on the heap behind a plain thread-local pointer, which stays readable while the thread's
// other thread-local objects are destroyed: one of them may still hold a scope or token, and once the stack
// is gone such late calls see an empty stack instead of a destroyed one.
thread_local Stack* currentStack = nullptr;
thread_local bool stackReleased = false;

struct StackOwner {
  ~StackOwner() {
    Stack* stack = currentStack;
    currentStack = nullptr;
    stackReleased = true;
    // Releasing the contexts may end spans; they find no stack any more, as intended.
    delete stack;
  }
};

// Null once the calling thread is past releasing its stack.
Stack* stack() noexcept {
  if (currentStack == nullptr && !stackReleased) {
    thread_local StackOwner owner;
    currentStack = new Stack;
  }
  return currentStack;
}

std::atomic<uint64_t> nextTokenId{1};

}  // namespace

Context RuntimeContext::GetCurrent() noexcept {
  const Stack* attachments = stack();
  return attachments == nullptr || attachments->empty() ? Context() : attachments->back().context;
}

nostd::unique_ptr<Token> RuntimeContext::Attach(const Context& context) noexcept {
  const uint64_t id = nextTokenId.fetch_add(1, std::memory_order_relaxed);
  if (Stack* attachments = stack()) {
    attachments->push_back(Attachment{context, id});
  }
  return nostd::unique_ptr<Token>(new Token(context, id));
}

bool RuntimeContext::Detach(Token& token) noexcept {
  Stack* const found = stack();
  if (found == nullptr) {
    return false;
  }
  Stack& attachments = *found;
  for (size_t i = attachments.size(); i-- > 0;) {
    if (attachments[i].id == token.id_) {
      // Take the entries off the stack before releasing them: a context may hold the last reference to a
      // span, and ending it may come back here.
      Stack released;
      released.reserve(attachments.size() - i);
      for (size_t j = attachments.size(); j-- > i;) {
        released.push_back(std::move(attachments[j]));
      }
      attachments.resize(i);
      return true;
    }
  }
  return false;
}

Token::~Token() {
  RuntimeContext::Detach(*this);
}

}  // namespace context
}  // namespace opentelemetry
}  // namespace tellum
