/*
 * Implements ISecurityContext as the initiating side of a GSSAPI handshake. The package name
 * selects a mechanism, acquireCredentials obtains the default credentials for it, and initialize
 * is then called once per round with the peer's last token until it stops returning
 * SEC_I_CONTINUE_NEEDED. GSSAPI results go through remember, which keeps the raw codes for
 * statusText and maps them to a SecurityStatus. createSecurityContext hands out this class unless
 * a factory has been set.
 */
#include "platform/SecurityContext.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>

#include <mutex>

namespace Platform {
namespace {

// The first member must equal the number of encoded bytes. The casts only satisfy the C struct,
// whose pointer is not const.
gss_OID_desc kSpnego = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};
gss_OID_desc kNtlmssp = {10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};

// The largest token either package sends; only sizes a buffer.
constexpr uint32_t kMaxTokenSize = 48256;

// The match is exact, case included. The result points to static data, so a context can keep it
// without owning it.
gss_OID mechOf(const std::string& package) {
  if (package == "Negotiate") return &kSpnego;
  if (package == "NTLM") return &kNtlmssp;
  return GSS_C_NO_OID;
}

// The switch sees only the routine error. GSS_S_CONTINUE_NEEDED is a supplementary bit outside
// that field, so it is tested separately once no routine error is found.
SecurityStatus statusOf(OM_uint32 major) {
  switch (GSS_ROUTINE_ERROR(major)) {
    case 0: return (major & GSS_S_CONTINUE_NEEDED) ? SEC_I_CONTINUE_NEEDED : SEC_E_OK;
    case GSS_S_NO_CRED:
    case GSS_S_CREDENTIALS_EXPIRED: return SEC_E_NO_CREDENTIALS;
    case GSS_S_BAD_MECH: return SEC_E_SECPKG_NOT_FOUND;
    case GSS_S_DEFECTIVE_TOKEN:
    case GSS_S_BAD_SIG: return SEC_E_INVALID_TOKEN;
    case GSS_S_BAD_NAME:
    case GSS_S_BAD_NAMETYPE: return SEC_E_TARGET_UNKNOWN;
    case GSS_S_DEFECTIVE_CREDENTIAL: return SEC_E_UNKNOWN_CREDENTIALS;
    case GSS_S_NO_CONTEXT: return SEC_E_INVALID_HANDLE;
    case GSS_S_UNAVAILABLE: return SEC_E_UNSUPPORTED_FUNCTION;
    default: return SEC_E_INTERNAL_ERROR;
  }
}

// One code can have several messages: the library keeps `context` nonzero while more remain, and
// they are joined with "; ". If a call fails, the text gathered so far is returned.
std::string displayStatus(OM_uint32 code, int type, gss_OID mech) {
  std::string text;
  OM_uint32 context = 0;
  do {
    OM_uint32 minor = 0;
    gss_buffer_desc buf = GSS_C_EMPTY_BUFFER;
    if (gss_display_status(&minor, code, type, mech, &context, &buf) != GSS_S_COMPLETE) break;
    if (!text.empty()) text += "; ";
    text.append(static_cast<const char*>(buf.value), buf.length);
    gss_release_buffer(&minor, &buf);
  } while (context != 0);
  return text;
}

class GssSecurityContext : public ISecurityContext {
public:
  ~GssSecurityContext() override {
    OM_uint32 minor = 0;
    if (context_ != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context_, GSS_C_NO_BUFFER);
    if (credentials_ != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &credentials_);
    if (target_ != GSS_C_NO_NAME) gss_release_name(&minor, &target_);
  }

  // Knowing the name is not enough: the mechanism must also be among those the installed library
  // offers. maxTokenSize is written only on success.
  SecurityStatus queryPackage(const std::string& package, uint32_t& maxTokenSize) override {
    mech_ = mechOf(package);
    if (mech_ == GSS_C_NO_OID) return remember(GSS_S_BAD_MECH, 0);
    OM_uint32 minor = 0;
    gss_OID_set mechs = GSS_C_NO_OID_SET;
    const OM_uint32 major = gss_indicate_mechs(&minor, &mechs);
    if (GSS_ERROR(major)) return remember(major, minor);
    int present = 0;
    gss_test_oid_set_member(&minor, mech_, mechs, &present);
    // Released before the result is looked at, so the early return below does not leak the set.
    gss_release_oid_set(&minor, &mechs);
    if (!present) return remember(GSS_S_BAD_MECH, 0);
    maxTokenSize = kMaxTokenSize;
    return SEC_E_OK;
  }

  // Asks for the default identity, for initiating only, and limits the request to the one
  // mechanism so that credentials of another are not accepted.
  SecurityStatus acquireCredentials(const std::string& package) override {
    mech_ = mechOf(package);
    gss_OID_set_desc mechs = {1, mech_};
    OM_uint32 minor = 0;
    const OM_uint32 major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs, GSS_C_INITIATE,
                                             &credentials_, nullptr, nullptr);
    return remember(major, minor);
  }

  SecurityStatus initialize(const std::string& target, uint32_t requirements, const std::vector<uint8_t>& in,
                            std::vector<uint8_t>& out) override {
    OM_uint32 minor = 0;
    // The name is imported once and kept for the following rounds, so a different `target` in a
    // later call has no effect.
    if (target_ == GSS_C_NO_NAME) {
      // "HTTP/host" is the service principal "HTTP@host".
      std::string service = target;
      const auto slash = service.find('/');
      if (slash != std::string::npos) service[slash] = '@';
      gss_buffer_desc name = {service.size(), const_cast<char*>(service.data())};
      const OM_uint32 major = gss_import_name(&minor, &name, GSS_C_NT_HOSTBASED_SERVICE, &target_);
      if (GSS_ERROR(major)) return remember(major, minor);
    }
    gss_buffer_desc input = {in.size(), const_cast<uint8_t*>(in.data())};
    gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
    // The only bit of `requirements` that has an effect; it asks for confidentiality.
    const OM_uint32 flags = (requirements & 0x10) ? GSS_C_CONF_FLAG : 0;
    // `context_` is both input and output: the first round creates it and later rounds continue
    // it. An empty `in` is passed as no token at all, which is what the first round needs.
    const OM_uint32 major = gss_init_sec_context(&minor, credentials_, &context_, target_, mech_, flags, 0,
                                                 GSS_C_NO_CHANNEL_BINDINGS, in.empty() ? GSS_C_NO_BUFFER : &input,
                                                 nullptr, &output, nullptr, nullptr);
    const auto* bytes = static_cast<const uint8_t*>(output.value);
    // Copied before the status is judged, since a failing call may also produce a token for the
    // peer. Without output the range is empty and `out` is cleared.
    out.assign(bytes, bytes + output.length);
    gss_release_buffer(&minor, &output);
    return remember(major, minor);
  }

  SecurityStatus complete(std::vector<uint8_t>&) override { return SEC_E_OK; }

  // Ignores its argument and describes the last remembered codes, so ask before making another
  // call on the same object. Minor codes have a meaning only within their mechanism, hence `mech_`
  // in the second lookup.
  std::string statusText(SecurityStatus) override {
    std::string text = displayStatus(lastMajor_, GSS_C_GSS_CODE, GSS_C_NO_OID);
    if (lastMinor_ != 0) {
      const std::string minorText = displayStatus(lastMinor_, GSS_C_MECH_CODE, mech_);
      if (!minorText.empty()) text += (text.empty() ? "" : ": ") + minorText;
    }
    return text;
  }

private:
  // Keeps both codes because the mapping loses detail: several GSSAPI errors share one
  // SecurityStatus.
  SecurityStatus remember(OM_uint32 major, OM_uint32 minor) {
    lastMajor_ = major;
    lastMinor_ = minor;
    return statusOf(major);
  }

  gss_OID mech_ = GSS_C_NO_OID;
  gss_cred_id_t credentials_ = GSS_C_NO_CREDENTIAL;
  gss_ctx_id_t context_ = GSS_C_NO_CONTEXT;
  gss_name_t target_ = GSS_C_NO_NAME;
  OM_uint32 lastMajor_ = 0;
  OM_uint32 lastMinor_ = 0;
};

std::mutex factoryMutex;
std::function<std::unique_ptr<ISecurityContext>()> factory;

}  // namespace

// The factory runs while the lock is held, so it must not call this function or
// setSecurityContextFactory itself: the mutex is not recursive.
std::unique_ptr<ISecurityContext> createSecurityContext() {
  std::lock_guard<std::mutex> hold(factoryMutex);
  if (factory) return factory();
  return std::make_unique<GssSecurityContext>();
}

// An empty function brings back the GSSAPI implementation. Contexts already created are not
// affected.
void setSecurityContextFactory(std::function<std::unique_ptr<ISecurityContext>()> f) {
  std::lock_guard<std::mutex> hold(factoryMutex);
  factory = std::move(f);
}

}  // namespace Platform
