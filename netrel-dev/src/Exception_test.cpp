/*
 * Checks which logger hears of a new exception, how each text is derived from the other, what
 * stands in when that fails, and that socket options keep their values when assigned. The
 * conversion tests depend on the process-wide LC_CTYPE locale: one expects UTF-8 bytes, and
 * another switches to Latin-1 and then to C.UTF-8.
 */
#include "net/Exception.h"

#include <gtest/gtest.h>

#include <clocale>

#include "net/SocketOptions.h"
#include "testing/LogCapture.h"

namespace {

TEST(NetException, LogsOnceOnTheLoggerOfTheClassMade) {
  kyrtest::LogCapture log;
  { net::Exception e("plain", true); }
  { net::RuntimeException e("runtime", true); }
  { net::RuntimeException e(L"wide", true); }
  { net::Exception e("quiet", false); net::RuntimeException r("quiet", false); }
  EXPECT_EQ(log.count("netrel.net.Exception", "WARN"), 1u);
  EXPECT_EQ(log.count("netrel.net.RuntimeException", "WARN"), 2u);
  // 3 is the sum of the two counts above, so neither quiet object left a record.
  EXPECT_EQ(log.count(""), 3u);
  EXPECT_TRUE(log.contains("wide"));
  EXPECT_FALSE(log.contains("quiet"));
}

TEST(NetException, DerivesTheOtherTextAndKeepsIt) {
  net::RuntimeException narrow("unable to find scheme", false);
  EXPECT_STREQ(narrow.what(), "unable to find scheme");
  EXPECT_STREQ(narrow.whatW(), L"unable to find scheme");

  net::Exception wide(L"K\u00F6ln \u20AC", false);
  EXPECT_STREQ(wide.whatW(), L"K\u00F6ln \u20AC");
  // Under UTF-8 the o with diaeresis takes two bytes and the euro sign three; another locale would
  // give other bytes.
  EXPECT_STREQ(wide.what(), "K\xC3\xB6ln \xE2\x82\xAC");
  const net::Exception copy = wide;  // after what(): both texts travel
  EXPECT_STREQ(copy.what(), "K\xC3\xB6ln \xE2\x82\xAC");
  EXPECT_STREQ(copy.whatW(), L"K\u00F6ln \u20AC");

  net::Exception assigned("x", false);
  // The target already has a narrow text of its own, which must give way along with the wide one;
  // the self-assignment after it must lose neither.
  assigned = wide;
  assigned = assigned;
  EXPECT_STREQ(assigned.whatW(), L"K\u00F6ln \u20AC");
}

TEST(NetException, UnconvertibleTextGivesUnknown) {
  // Latin-1 cannot hold the euro sign; malformed narrow text cannot become wide under UTF-8.
  ASSERT_NE(std::setlocale(LC_CTYPE, "de_DE.ISO-8859-1"), nullptr) << "scripts/bootstrap builds this locale";
  // Each case makes a new object, because a text once derived is kept even when the locale
  // changes.
  net::Exception wide(L"\u20AC", false);
  EXPECT_STREQ(wide.what(), "<unknown>");
  net::Exception latin(L"gr\u00FC\u00DF", false);
  EXPECT_STREQ(latin.what(), "gr\xFC\xDF");
  std::setlocale(LC_CTYPE, "C.UTF-8");
  // The bytes FF and FE occur nowhere in UTF-8, so decoding fails at the first one.
  net::Exception bad("\xFF\xFE", false);
  EXPECT_STREQ(bad.whatW(), L"<unknown>");
}

TEST(NetException, IsCaughtByItsBase) {
  try {
    throw net::RuntimeException("r", false);
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "r");
    EXPECT_NE(dynamic_cast<const net::Exception*>(&e), nullptr);
  }
}

TEST(SocketOptions, DefaultsAndCopies) {
  const net::SocketOptions d;
  EXPECT_TRUE(d.linger && d.keepAlive && d.tcpNoDelay && d.reuseAddress);
  EXPECT_FALSE(d.ipv6Only);
  EXPECT_EQ(d.receiveBufferSize, 262144);
  EXPECT_EQ(d.sendBufferSize, 262144);
  EXPECT_EQ(d.backlog, 5);
  net::SocketOptions src;
  src.backlog = 50;
  src.ipv6Only = true;
  net::SocketOptions moved;
  moved = std::move(src);
  EXPECT_EQ(moved.backlog, 50);
  EXPECT_EQ(src.backlog, 50);  // the source is unchanged
  EXPECT_TRUE(moved.ipv6Only);
}

}  // namespace
