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
std::vector<Attachment>& stack() noexcept {
  thread_local std::vector<Attachment> attachments;
  return attachments;
}

std::atomic<uint64_t> nextTokenId{1};

}  // namespace

Context RuntimeContext::GetCurrent() noexcept {
  const std::vector<Attachment>& attachments = stack();
  return attachments.empty() ? Context() : attachments.back().context;
}

nostd::unique_ptr<Token> RuntimeContext::Attach(const Context& context) noexcept {
  const uint64_t id = nextTokenId.fetch_add(1, std::memory_order_relaxed);
  stack().push_back(Attachment{context, id});
  return nostd::unique_ptr<Token>(new Token(context, id));
}

bool RuntimeContext::Detach(Token& token) noexcept {
  std::vector<Attachment>& attachments = stack();
  for (size_t i = attachments.size(); i-- > 0;) {
    if (attachments[i].id == token.id_) {
      // Release the contexts in reverse order of attachment, as their scopes would have.
      while (attachments.size() > i) {
        attachments.pop_back();
      }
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
