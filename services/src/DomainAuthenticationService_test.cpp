/*
 * Runs a two-step domain sign-in between two cores in one process over loopback TCP, once for each
 * of three client encodings. The caller's record travels to the service, is rewritten there and
 * comes back into the same variable, so the second call continues from what the first left in it.
 * The return code shows which leg, if any, recognised the request.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DORVI/IConnectionService.h"
#include "DORVI/ICore.h"
#include "DORVI/IRemoteObject.h"
#include "TestAuthenticationService.h"
#include "velmokyr/authentication/Services.h"

namespace {

using namespace velmokyr::authentication;

// Two legs: the first answers a token to continue with (1), the second the signed-in ticket (2). The
// record it is given must be the caller's, as it was sent.
class TwoLegNegotiation : public KYRDomainAuthenticationServiceSkeleton {
public:
  int32_t NegotiateDomainTicket(const wchar_t* dnsName, DomainNegotationData& data) override {
    if (std::wstring(dnsName) != L"kyr.example") return -1;
    if (data.key == L"guid" && data.data == std::vector<unsigned char>{1, 2}) {
      data.key = L"guid-1";
      data.data = {9, 0, 8};
      data.responseMessage = L"continue";
      return 1;
    }
    if (data.key == L"guid-1" && data.data == std::vector<unsigned char>{3}) {
      // The key stays "guid-1", so the test can tell a member sent back unchanged from one that
      // was lost.
      data.data.clear();
      data.responseMessage.clear();
      data.ticket.user.username = L"\u00e4lice";
      data.ticket.sequenceNumber = 5;
      return 2;
    }
    // Reached when key and bytes fit neither leg; differs from -1, which means a wrong name.
    return -2;
  }
};

class DomainAuthenticationService : public ::testing::TestWithParam<std::string> {};

// The in-out record goes out with the request and comes back from the reply in place, all of its members
// replaced, before the result.
TEST_P(DomainAuthenticationService, TheRecordIsSentAndReplacedByTheReply) {
  Common::SmartPtr<DORVI::ICore> server(authtest::makeCore(true, true));
  // "binary" gives (true, true), "json" (false, true) and "rapidjson" (false, false); the server
  // keeps (true, true) throughout.
  Common::SmartPtr<DORVI::ICore> client(authtest::makeCore(GetParam() == "binary", GetParam() != "rapidjson"));
  Common::SmartPtr<TwoLegNegotiation> service(new TwoLegNegotiation());
  // Port 0 lets the system pick a free port, so the client's address has to come from object2uri.
  Common::SmartPtr<DORVI::IConnectionService> listen(server->startListenService("tcp://127.0.0.1:0", ""));
  server->activate(service.get(), __FILE__, __LINE__);
  {
    // The inner scope releases stub and remote object before the cores shut down.
    Common::SmartPtr<DORVI::IRemoteObject> remote(
        client->uri2object(listen->object2uri(service.get()).c_str(), ""));
    Common::SmartPtr<IKYRDomainAuthenticationService> stub(KYRDomainAuthenticationServiceStub::create(remote.get()));
    EXPECT_EQ(stub->getVersion(), KYRDomainAuthenticationServiceStub::versionTag);

    DomainNegotationData data;
    data.key = L"guid";
    data.data = {1, 2};
    ASSERT_EQ(stub->NegotiateDomainTicket(L"kyr.example", data), 1);
    EXPECT_EQ(data.key, L"guid-1");
    EXPECT_EQ(data.data, (std::vector<unsigned char>{9, 0, 8}));
    EXPECT_EQ(data.responseMessage, L"continue");

    // Only the bytes are set: the second leg matches on the key "guid-1" that the first reply
    // stored.
    data.data = {3};
    ASSERT_EQ(stub->NegotiateDomainTicket(L"kyr.example", data), 2);
    EXPECT_EQ(data.key, L"guid-1");
    EXPECT_TRUE(data.data.empty());
    EXPECT_TRUE(data.responseMessage.empty());
    EXPECT_EQ(data.ticket.user.username, L"\u00e4lice");
    EXPECT_EQ(data.ticket.sequenceNumber, 5);

    DomainNegotationData unchanged;
    unchanged.key = L"k";
    EXPECT_EQ(stub->NegotiateDomainTicket(nullptr, unchanged), -1);
    EXPECT_EQ(unchanged.key, L"k");
  }
  server->deactivate(service.get());
  listen->close();
  server->shutdown(true);
  client->shutdown(true);
}

INSTANTIATE_TEST_SUITE_P(Encodings, DomainAuthenticationService, ::testing::Values("binary", "json", "rapidjson"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
