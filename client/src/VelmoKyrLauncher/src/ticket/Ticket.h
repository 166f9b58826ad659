#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "velmokyr/authentication/Records.h"

namespace KYRLauncher {

// The launcher's platform ticket: empty, then possibly taken from the command line at start-up (main thread),
// then possibly replaced after a sign-in and read by the launch (worker thread, after start-up has ended), so
// it has no lock. Neither copied nor assigned.
class Ticket {
public:
  Ticket();
  ~Ticket();
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;

  // Reads Base64 text of the ticket record in the "binary" encoding; decoding stops at the first "=" or
  // character outside the Base64 alphabet. False, with the held ticket emptied, for anything that does not
  // read as a whole ticket record. Logs nothing: the caller decides what a bad ticket means.
  bool decode(const std::string& text);

  // Seconds since 1970-01-01 UTC, truncated toward zero.
  int64_t expiration() const;
  bool useAD() const;
  std::wstring username() const;
  std::wstring environment() const;

  void set(const velmokyr::authentication::KYRTicket& ticket);
  void get(velmokyr::authentication::KYRTicket& ticket) const;

private:
  std::unique_ptr<velmokyr::authentication::KYRTicket> ticket_;
};

}  // namespace KYRLauncher
