#pragma once

// The one retry rule of the remote calls made for the model: a server error 200 (the ticket expired) in the
// first attempt renews the ticket and repeats the call; a lost connection resets the link and repeats it;
// there are at most two attempts, and the second attempt's failure goes to the caller.

#include <utility>

#include "DORVI/Exception.h"
#include "instance/DLLInstanceData.h"

namespace velmokyr {
namespace client {

inline constexpr int kTicketExpired = 200;

// `call` receives the ticket to use and makes the remote call; its result is returned.
template <class Call>
auto callWithTicket(DLLInstanceData& instance, Call call)
    -> decltype(call(std::declval<const DLLInstanceData::Ticket&>())) {
  bool refresh = false;
  for (int attempt = 1;; ++attempt) {
    const DLLInstanceData::Ticket ticket = instance.getTicket(refresh);
    try {
      return call(ticket);
    } catch (const DORVI::UserException& e) {
      if (e.getErrorCode() != kTicketExpired || attempt > 1) throw;
      refresh = true;
    } catch (const DORVI::ConnectionLostException&) {
      // Reset also after the last attempt, so that the next call binds anew instead of spending its first
      // attempt on the connection that is gone.
      instance.resetConnection();
      if (attempt > 1) throw;
    }
  }
}

}  // namespace client
}  // namespace velmokyr
