/*
 * Runs each token a client sends through gss_accept_sec_context and returns 0 for refused, 1 when
 * another leg is needed and 2 when the login is done. What must last between legs sits in a
 * Negotiation found by key, along with the last token, answer and result, so that a repeated leg
 * is answered without touching the context. After a 2, the client's name can be read by key. One
 * mutex guards the map and the order list.
 */
#include "GssDomainAcceptor.h"

#include <gssapi/gssapi.h>

#include <algorithm>

#include "Text.h"

namespace kyrstandin {

struct GssDomainAcceptor::Negotiation {
  ~Negotiation() {
    if (context != GSS_C_NO_CONTEXT) {
      OM_uint32 minor = 0;
      gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
    }
  }
  gss_ctx_id_t context = GSS_C_NO_CONTEXT;
  std::vector<unsigned char> lastIn;
  std::vector<unsigned char> lastOut;
  int lastResult = 0;
  bool complete = false;
  std::string principal;
};

GssDomainAcceptor::GssDomainAcceptor() = default;
GssDomainAcceptor::~GssDomainAcceptor() = default;

int GssDomainAcceptor::step(const std::wstring& key, const std::vector<unsigned char>& in,
                            std::vector<unsigned char>& out) {
  out.clear();
  if (in.empty()) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = negotiations_.find(key);
  if (found == negotiations_.end()) {
    // Makes room before adding. The front of order_ is the key begun earliest, however recently it
    // was used; erasing its Negotiation also frees its security context.
    if (order_.size() >= kMaxNegotiations) {
      negotiations_.erase(order_.front());
      order_.erase(order_.begin());
    }
    order_.push_back(key);
    found = negotiations_.emplace(key, std::unique_ptr<Negotiation>(new Negotiation)).first;
  }
  Negotiation& negotiation = *found->second;
  // Has to come before the complete test, or a repeat of the final leg would get 0 instead of its
  // stored 2.
  if (!negotiation.lastIn.empty() && negotiation.lastIn == in) {
    out = negotiation.lastOut;
    return negotiation.lastResult;
  }
  if (negotiation.complete) return 0;

  OM_uint32 minor = 0;
  gss_buffer_desc input{in.size(), const_cast<unsigned char*>(in.data())};
  gss_buffer_desc output{0, nullptr};
  gss_name_t client = GSS_C_NO_NAME;
  const OM_uint32 major =
      gss_accept_sec_context(&minor, &negotiation.context, GSS_C_NO_CREDENTIAL, &input, GSS_C_NO_CHANNEL_BINDINGS,
                             &client, nullptr, &output, nullptr, nullptr, nullptr);
  if (output.length > 0) {
    const unsigned char* bytes = static_cast<const unsigned char*>(output.value);
    // Copied first, because gss_release_buffer frees the library's memory.
    out.assign(bytes, bytes + output.length);
  }
  OM_uint32 ignored = 0;
  gss_release_buffer(&ignored, &output);
  int result;
  if (GSS_ERROR(major)) {
    result = 0;
  } else if ((major & GSS_S_CONTINUE_NEEDED) != 0) {
    result = 1;
  } else {
    result = 2;
    negotiation.complete = true;
    gss_buffer_desc text{0, nullptr};
    if (client != GSS_C_NO_NAME && !GSS_ERROR(gss_display_name(&ignored, client, &text, nullptr))) {
      negotiation.principal.assign(static_cast<const char*>(text.value), text.length);
    }
    gss_release_buffer(&ignored, &text);
  }
  if (client != GSS_C_NO_NAME) gss_release_name(&ignored, &client);
  negotiation.lastIn = in;
  negotiation.lastOut = out;
  negotiation.lastResult = result;
  return result;
}

std::string GssDomainAcceptor::principal(const std::wstring& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = negotiations_.find(key);
  return found == negotiations_.end() ? std::string() : found->second->principal;
}

std::wstring GssDomainAcceptor::signedInUser(const std::wstring& key) {
  const std::string name = principal(key);
  return fromUtf8(name.substr(0, name.find('@')));
}

}  // namespace kyrstandin
