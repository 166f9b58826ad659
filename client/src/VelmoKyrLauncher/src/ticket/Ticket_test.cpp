/*
 * Checks decoding, the conversion of the expiry to seconds, and that a failed decode wipes what
 * was held before. The tickets and their encoded texts come from the shared support code.
 */
#include "ticket/Ticket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TicketTestSupport.h"

namespace {

using launchertest::sampleTicket;
using velmokyr::authentication::KYRTicket;

std::string encoded(const KYRTicket& ticket, const char* encoding = "binary") {
  return launchertest::encodedTicket(ticket, encoding);
}

TEST(TicketTest, ABinaryTicketRecordDecodes) {
  KYRLauncher::Ticket ticket;
  ASSERT_TRUE(ticket.decode(encoded(sampleTicket())));
  EXPECT_EQ(ticket.username(), L"\u00e4lice");
  EXPECT_EQ(ticket.environment(), L"prod");
  EXPECT_TRUE(ticket.useAD());
  EXPECT_EQ(ticket.expiration(), 1700000000);
  KYRTicket copy;
  ticket.get(copy);
  EXPECT_EQ(copy.dnsName, L"kyr.example");
  EXPECT_EQ(copy.groups, (std::vector<int32_t>{1, 2}));
}

TEST(TicketTest, ExpirationIsTruncatedTowardZero) {
  // Integer division drops the fraction on both sides of zero, so -1999 ms gives -1 and not -2.
  for (const auto& [ms, seconds] : std::vector<std::pair<int64_t, int64_t>>{{1999, 1}, {-1999, -1}, {999, 0}}) {
    KYRLauncher::Ticket ticket;
    ticket.set(sampleTicket(ms));
    EXPECT_EQ(ticket.expiration(), seconds) << ms;
  }
}

TEST(TicketTest, TextsThatAreNoWholeBinaryTicketFailAndLeaveAnEmptyTicket) {
  const std::string good = encoded(sampleTicket());
  // Half of a good text. A line break or blank inserted at this point ends the Base64 decoding, so
  // what is left is an incomplete record.
  const std::string cutAt = good.substr(0, good.size() / 2);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"json encoding", encoded(sampleTicket(), "json")},
      {"line break in the middle", cutAt + "\n" + good.substr(good.size() / 2)},
      {"blank in the middle", cutAt + " " + good.substr(good.size() / 2)},
      {"cut short", good.substr(0, good.size() - 8)},
      {"no Base64", "not a ticket!"},
      {"empty", ""},
  };
  for (const auto& [what, text] : cases) {
    KYRLauncher::Ticket ticket;
    // Filled beforehand, so the empty fields checked below prove that the failed decode cleared
    // the old ticket.
    ticket.set(sampleTicket());
    EXPECT_FALSE(ticket.decode(text)) << what;
    EXPECT_EQ(ticket.expiration(), 0) << what;
    EXPECT_FALSE(ticket.useAD()) << what;
    EXPECT_EQ(ticket.username(), L"") << what;
    EXPECT_EQ(ticket.environment(), L"") << what;
  }
}

}  // namespace
