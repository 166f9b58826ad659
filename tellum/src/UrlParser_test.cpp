/*
 * Checks the URL parser by itself and then the stricter rules that TelemetryProvider::initialize
 * adds on top of it. The parser accepts anything of the right form, while the provider also
 * demands an http or https scheme, a host and a usable port.
 */
#include "tellum/UrlParser.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "TelemetryProvider.h"

namespace tellum {
namespace {

// One URL with the error number and the parts expected from it.
struct UrlCase {
  const char* url;
  int32_t error;
  const char* scheme;
  const char* host;
  const char* port;
};

TEST(ParseUrl, ChecksTheFormOnly) {
  const UrlCase cases[] = {
      {"collector:4318", 4, "", "", ""},  // the host name is taken for the scheme
      {"10.0.0.1:4318", 3, "", "", ""},
      {"localhost", 2, "", "", ""},
      {"http:/x", 4, "", "", ""},
      {"h2c://x", 3, "", "", ""},
      {"http://[::1]x", 7, "", "", ""},
      {"HTTP://x:1", 0, "http", "x", "1"},
      {"://x", 0, "", "x", ""},
      {"http://[::1]:4318", 0, "http", "[::1]", "4318"},
      {"http://h:abc", 0, "http", "h", "abc"},
      {"http://127.0.0.1:4318/", 0, "http", "127.0.0.1", "4318"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const UrlParseResult r = parseUrl(c.url);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.scheme, c.scheme);
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(r.port, c.port);
  }
}

TEST(ParseUrl, SplitsUserInformationPathQueryAndFragment) {
  // The user ends at the colon at index 8 and the password at the '@' at index 10, so the host
  // starts at 11.
  const UrlParseResult r = parseUrl("http://u:p@h:1/a/b?q=1#f");
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(r.user, "u");
  EXPECT_EQ(r.password, "p");
  EXPECT_EQ(r.host, "h");
  EXPECT_EQ(r.port, "1");
  EXPECT_EQ(r.path, "a/b");
  EXPECT_EQ(r.query, "q=1");
  EXPECT_EQ(r.fragment, "f");

  const UrlParseResult noPassword = parseUrl("https://user@host/x");
  EXPECT_EQ(noPassword.error, 0);
  EXPECT_EQ(noPassword.user, "user");
  EXPECT_EQ(noPassword.password, "");
  EXPECT_EQ(noPassword.host, "host");
}

// Set-up refuses every end point that could never be exported to, with the reason in the message; nothing
// is installed and the provider can still be initialised afterwards.
TEST(TelemetryProviderEndpoint, RefusesEndpointsNoExporterCanReach) {
  // The first four fail in the parser; the rest parse and are refused by the provider. Port 65536
  // is one more than 16 bits can hold, and 99999999999 does not fit 32 bits either.
  const std::pair<const char*, const char*> cases[] = {
      {"collector:4318", "Invalid URL 'collector:4318', no double slash"},
      {"10.0.0.1:4318", "Invalid URL '10.0.0.1:4318', invalid scheme name"},
      {"localhost", "Invalid URL 'localhost', no url character"},
      {"http://[::1]x", "Invalid URL 'http://[::1]x', no slash"},
      {"://x", "Invalid URL '://x', scheme is not http or https"},
      {"file:///etc/passwd", "Invalid URL 'file:///etc/passwd', scheme is not http or https"},
      {"ftp://h:21", "Invalid URL 'ftp://h:21', scheme is not http or https"},
      {"http://", "Invalid URL 'http://', no host"},
      {"http://:4318", "Invalid URL 'http://:4318', no host"},
      {"http://[::1", "Invalid URL 'http://[::1', no host"},
      {"http://h:abc", "Invalid URL 'http://h:abc', invalid port"},
      {"http://h:0", "Invalid URL 'http://h:0', invalid port"},
      {"http://h:65536", "Invalid URL 'http://h:65536', invalid port"},
      {"http://h:99999999999", "Invalid URL 'http://h:99999999999', invalid port"},
  };
  // One provider serves all cases, so a refusal that left it initialised would show.
  TelemetryProvider provider;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    TelemetryConfig config{c.first, "", 0};
    try {
      provider.initialize(config, {});
      // Reached only if initialize does not throw; it records the failure and lets the remaining
      // cases run.
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.second);
    }
    EXPECT_FALSE(provider.isInitialized());
  }
}

}  // namespace
}  // namespace tellum
