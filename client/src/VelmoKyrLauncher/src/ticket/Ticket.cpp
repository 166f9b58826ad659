/*
 * Holds one ticket record and fills it from Base64 text by loading it through a short-lived DORVI
 * core. A decode either replaces the whole record or leaves an empty one, and it reports failure
 * by its result instead of an exception.
 */
#include "ticket/Ticket.h"

#include <vector>

#include "DORVI/IConfig.h"
#include "DORVI/ICore.h"
#include "common/Base64.h"
#include "common/RefCnt.h"

namespace KYRLauncher {

using velmokyr::authentication::KYRTicket;

Ticket::Ticket() : ticket_(new KYRTicket()) {}

Ticket::~Ticket() = default;

bool Ticket::decode(const std::string& text) {
  Common::SmartPtr<DORVI::ICore> core;
  try {
    std::vector<uint8_t> bytes;
    Common::base64Decode(text, bytes);
    // A core of its own: the sign-in's core may not exist yet, and this one ends with the decode.
    Common::SmartPtr<DORVI::IConfig> config(DORVI::ICore::standardConfig());
    core = Common::SmartPtr<DORVI::ICore>(DORVI::ICore::createInstance(nullptr, config.get()));
    // Loaded into a local record, so the held ticket is not half filled when loading throws.
    KYRTicket decoded;
    core->loadRecord(&decoded, std::vector<unsigned char>(bytes.begin(), bytes.end()), "binary");
    core->shutdown(false);
    *ticket_ = decoded;
    return true;
  } catch (...) {
    // Still null if the failure came before the core was created. A second exception from shutdown
    // is swallowed, so the held ticket is emptied in either case.
    if (core) {
      try {
        core->shutdown(false);
      } catch (...) {
      }
    }
    *ticket_ = KYRTicket();
    return false;
  }
}

int64_t Ticket::expiration() const { return ticket_->expiration / 1000; }

bool Ticket::useAD() const { return ticket_->useAD; }

std::wstring Ticket::username() const { return ticket_->user.username; }

std::wstring Ticket::environment() const { return ticket_->user.environment; }

void Ticket::set(const KYRTicket& ticket) { *ticket_ = ticket; }

void Ticket::get(KYRTicket& ticket) const { ticket = *ticket_; }

}  // namespace KYRLauncher
