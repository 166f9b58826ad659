#include "signin/GssNegotiator.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>

#include "KYRCommon/TextConversion.h"

namespace velmokyr {
namespace client {

namespace {

gss_OID_desc spnegoMechanism = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};

class GssNegotiator : public Negotiator {
public:
  explicit GssNegotiator(const std::wstring& host) : target_("HTTP@" + KYRCommon::wideStringToUtf8(host)) {}

  ~GssNegotiator() override {
    deleteContext();
    if (name_ != GSS_C_NO_NAME) {
      OM_uint32 minor = 0;
      gss_release_name(&minor, &name_);
    }
  }

  int step(const std::vector<unsigned char>& input, uint32_t& status) override {
    token_.clear();
    if (input.size() > kMaxNegotiateTokenBytes) {
      status = GSS_S_DEFECTIVE_TOKEN;
      return kFailed;
    }
    OM_uint32 minor = 0;
    if (name_ == GSS_C_NO_NAME) {
      gss_buffer_desc text{target_.size(), const_cast<char*>(target_.data())};
      const OM_uint32 major = gss_import_name(&minor, &text, GSS_C_NT_HOSTBASED_SERVICE, &name_);
      if (GSS_ERROR(major)) {
        status = major;
        name_ = GSS_C_NO_NAME;
        return kFailed;
      }
    }
    // An empty input is a first leg: it always starts a new context.
    if (input.empty()) deleteContext();
    gss_buffer_desc in{input.size(), input.empty() ? nullptr : const_cast<unsigned char*>(input.data())};
    gss_buffer_desc out{0, nullptr};
    const OM_uint32 major =
        gss_init_sec_context(&minor, GSS_C_NO_CREDENTIAL, &context_, name_, &spnegoMechanism, GSS_C_CONF_FLAG, 0,
                             GSS_C_NO_CHANNEL_BINDINGS, input.empty() ? GSS_C_NO_BUFFER : &in, nullptr, &out,
                             nullptr, nullptr);
    status = major;
    if (out.length > 0) {
      const unsigned char* bytes = static_cast<const unsigned char*>(out.value);
      token_.assign(bytes, bytes + out.length);
    }
    OM_uint32 ignored = 0;
    gss_release_buffer(&ignored, &out);
    if (GSS_ERROR(major)) {
      token_.clear();
      return kFailed;
    }
    return (major & GSS_S_CONTINUE_NEEDED) != 0 ? kContinue : kComplete;
  }

  const std::vector<unsigned char>& token() const override { return token_; }

private:
  void deleteContext() {
    if (context_ == GSS_C_NO_CONTEXT) return;
    OM_uint32 minor = 0;
    gss_delete_sec_context(&minor, &context_, GSS_C_NO_BUFFER);
    context_ = GSS_C_NO_CONTEXT;
  }

  const std::string target_;
  gss_name_t name_ = GSS_C_NO_NAME;
  gss_ctx_id_t context_ = GSS_C_NO_CONTEXT;
  std::vector<unsigned char> token_;
};

}  // namespace

std::unique_ptr<Negotiator> makeGssNegotiator(const std::wstring& host) {
  return std::unique_ptr<Negotiator>(new GssNegotiator(host));
}

}  // namespace client
}  // namespace velmokyr
