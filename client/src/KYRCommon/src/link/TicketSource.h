#pragma once

// The one retry rule of the remote calls made with a ticket: a server error 200 (the ticket expired) in the
// first attempt renews the ticket and repeats the call; a lost connection resets the link and repeats it;
// there are at most two attempts, and the second attempt's failure goes to the caller. The tickets come from
// a TicketSource: the client instance, or the sign-in of a program that holds no instance.

#include <utility>

#include "DORVI/Exception.h"
#include "velmokyr/authentication/Records.h"

namespace velmokyr {
namespace client {

inline constexpr int kTicketExpired = 200;

class TicketSource {
public:
  virtual ~TicketSource() = default;
  // The ticket for the next call; `renew` after the server refused the last one as expired.
  virtual authentication::KYRTicket getTicket(bool renew) = 0;
  // The connection broke during a call: the next call binds anew.
  virtual void resetConnection() = 0;
};

// `call` receives the ticket to use and makes the remote call; its result is returned.
template <class Call>
auto callWithTicket(TicketSource& source, Call call)
    -> decltype(call(std::declval<const authentication::KYRTicket&>())) {
  bool renew = false;
  for (int attempt = 1;; ++attempt) {
    const authentication::KYRTicket ticket = source.getTicket(renew);
    try {
      return call(ticket);
    } catch (const DORVI::UserException& e) {
      if (e.getErrorCode() != kTicketExpired || attempt > 1) throw;
      renew = true;
    } catch (const DORVI::ConnectionLostException&) {
      // Reset also after the last attempt, so that the next call binds anew instead of spending its first
      // attempt on the connection that is gone.
      source.resetConnection();
      if (attempt > 1) throw;
    }
  }
}

}  // namespace client
}  // namespace velmokyr
