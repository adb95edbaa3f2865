// Registration with a stand-in link manager on loopback: the newest form
// first, the older forms only after a failure, nothing without a client,
// and nothing once the connection is gone.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "corvane/LinkManagerRPC.h"
#include "corvane/LinkManagerStandIn.h"
#include "corvane/MediaLink.h"
#include "link/CorvaneManagerConnection.h"
#include "tovcore/Config.h"
#include "tovcore/JSONText.h"

using namespace tovcore::serialization;
using corvane::LinkManagerStandIn;
using corvane::server::CorvaneManagerConnection;
using corvane::server::CorvaneManagerConnectionGremlin;
namespace protocol = corvanemanager::serverregistrationprotocol;

namespace {

const char* const kGeneric = LinkManagerStandIn::kMessages[0];
const char* const kWithVersion = LinkManagerStandIn::kMessages[1];
const char* const kOldest = LinkManagerStandIn::kMessages[2];

class Registration : public ::testing::Test {
 protected:
  // The environment variable is cleared because the launcher reads it when no endpoint is set; a
  // value left in the shell would give the tests without a client a manager to talk to.
  void SetUp() override {
    tovcore::config::SetClientName(u"TestHost");
    tovcore::config::SetClientVersion(u"9.1");
    unsetenv(corvane::kCorvaneManagerEndpointVariable);
    corvane::SetCorvaneManagerEndpoint(manager.GetEndpoint());
    endpoint.mAddress = "127.0.0.1";
    endpoint.mPort = 4321;
  }
  void TearDown() override { corvane::SetCorvaneManagerEndpoint(""); }

  // at() throws when registration i has not arrived yet, so call WaitForRegistrations(i + 1)
  // first. The same holds for Name.
  JSONArray Params(size_t i) {
    auto all = manager.GetRegistrations();
    return AsArray(*ReadJSONText(all.at(i).params));
  }
  std::string Name(size_t i) { return manager.GetRegistrations().at(i).name; }

  // The test framework builds a new fixture for each test, so recorded indexes start at 0 every
  // time.
  LinkManagerStandIn manager;
  protocol::ServerConnection endpoint;
};

std::string Text(const JSONValuePtr& v) { return WriteJSONText(*v); }

}  // namespace

TEST_F(Registration, TheNewestFormCarriesIdentityEndpointAndAnEmptyAssetList) {
  CorvaneManagerConnection connection(endpoint, u"Kroff Server", false, false, false, u"");
  ASSERT_TRUE(manager.WaitForRegistrations(1));
  ASSERT_EQ(Name(0), kGeneric);
  JSONArray p = Params(0);
  ASSERT_EQ(p.size(), 3u);
  // The whole text is compared, so a renamed, added or missing key fails here, and so does a
  // change in the alphabetical key order.
  EXPECT_EQ(Text(p[0]),
            "{\"appName\":\"TestHost\",\"appVersion\":\"9.1\",\"headless\":false,\"headlessOnly\":false,"
            "\"name\":\"Kroff Server\",\"protoVersion\":\"11.0\",\"selflinkOnly\":false}");
  EXPECT_EQ(Text(p[1]), "{\"address\":\"127.0.0.1\",\"port\":4321}");
  EXPECT_EQ(Text(p[2]), "{\"mOpenAssets\":[]}");
}

TEST_F(Registration, EachFailureSendsTheNextOlderFormAndTheOldestEndsIt) {
  // With all three forms failing, one connection walks the entire chain and leaves three records,
  // at indexes 0 to 2.
  manager.SetFails(kGeneric, true);
  manager.SetFails(kWithVersion, true);
  manager.SetFails(kOldest, true);
  CorvaneManagerConnection connection(endpoint, u"Kroff Server", true, false, true, u"/projects/show.proj");
  ASSERT_TRUE(manager.WaitForRegistrations(3));
  EXPECT_EQ(Name(0), kGeneric);
  EXPECT_EQ(Name(1), kWithVersion);
  EXPECT_EQ(Name(2), kOldest);

  JSONArray first = Params(0);
  EXPECT_EQ(Text(first[2]),
            "{\"mOpenAssets\":[{\"mOmniviaAssetInfo\":{\"mAssetIdentifier\":\"\",\"mProductionIdentifier\":\"\","
            "\"mProductionRevision\":\"\"},\"mProjectFile\":\"/projects/show.proj\",\"mProjectFileSourceID\":"
            "\"00000000-0000-0000-0000-000000000000\"}]}");
  // The middle form still has three parameters, but the third is now a plain list of paths instead
  // of asset objects.
  JSONArray second = Params(1);
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(Text(second[2]), "{\"projectlist\":[\"/projects/show.proj\"]}");
  EXPECT_NE(Text(second[0]).find("\"headless\":true"), std::string::npos);

  // Name first (the server's, not the application's), flags last in order.
  JSONArray oldest = Params(2);
  ASSERT_EQ(oldest.size(), 6u);
  EXPECT_EQ(Text(oldest[0]), "\"Kroff Server\"");
  EXPECT_EQ(Text(oldest[1]), "{\"address\":\"127.0.0.1\",\"port\":4321}");
  EXPECT_EQ(Text(oldest[2]), "{\"projectlist\":[\"/projects/show.proj\"]}");
  // The three flags arrive as separate values in the order they were passed to the constructor:
  // true, false, true.
  EXPECT_EQ(Text(oldest[3]) + Text(oldest[4]) + Text(oldest[5]), "truefalsetrue");

  // A later registration shows the chain ended: nothing came in between.
  manager.SetFails(kGeneric, false);
  CorvaneManagerConnection other(endpoint, u"Other", false, false, false, u"");
  ASSERT_TRUE(manager.WaitForRegistrations(4));
  EXPECT_EQ(Name(3), kGeneric);
}

TEST_F(Registration, TheVersionFormLeavesCollaborativeAssetsOut) {
  manager.SetFails(kGeneric, true);
  // Init is handed the object's own shared pointer, which exists only after make_shared has
  // returned, so the set-up takes two steps. The test holds this object directly because it calls
  // UpdateOpenGenericAssets on it later.
  auto gremlin = boost::make_shared<CorvaneManagerConnectionGremlin>(endpoint, u"S", false, false, false);
  gremlin->Init(gremlin, u"");
  ASSERT_TRUE(manager.WaitForRegistrations(2));
  EXPECT_EQ(Text(Params(1)[2]), "{\"projectlist\":[]}");

  protocol::OpenGenericAssetList list;
  corvane::GenericAssetInfoT<corvane::OmniviaAssetInfo> plain, shared;
  plain.mProjectFile = tovcore::filesupport::File(u"/p/plain.proj");
  shared.mProjectFile = tovcore::filesupport::File(u"/p/shared.proj");
  shared.mOmniviaAssetInfo.mAssetIdentifier = "asset-7";
  // The asset with an identifier comes first, so a version form that merely cut the list short
  // would keep the wrong one.
  list.mOpenAssets = {shared, plain};
  gremlin->UpdateOpenGenericAssets(list);
  // An update starts again at the newest form even though that form failed before. It therefore
  // adds two records: the generic one at index 2 and the fallback at index 3.
  ASSERT_TRUE(manager.WaitForRegistrations(4));
  EXPECT_EQ(Name(2), kGeneric);
  EXPECT_NE(Text(Params(2)[2]).find("asset-7"), std::string::npos);
  EXPECT_EQ(Name(3), kWithVersion);
  EXPECT_EQ(Text(Params(3)[2]), "{\"projectlist\":[\"/p/plain.proj\"]}");
}

TEST_F(Registration, WithoutAClientNothingIsSent) {
  corvane::SetCorvaneManagerEndpoint("");
  { CorvaneManagerConnection none(endpoint, u"Alone", false, false, false, u""); }
  // An endpoint nothing listens at: the launch fails, the server goes on.
  uint16_t deadPort;
  {
    // Port 0 lets the system pick a free port. The transport is dropped at the end of the block,
    // which leaves a port number with no listener behind it.
    auto transport = tovtransport::SocketTransport::Create(2);
    deadPort = transport->ServerStart(0, true)->GetPort();
  }
  corvane::SetCorvaneManagerEndpoint("127.0.0.1:" + std::to_string(deadPort));
  { CorvaneManagerConnection unreachable(endpoint, u"Alone", false, false, false, u""); }

  corvane::SetCorvaneManagerEndpoint(manager.GetEndpoint());
  CorvaneManagerConnection configured(endpoint, u"Seen", false, false, false, u"");
  ASSERT_TRUE(manager.WaitForRegistrations(1));
  ASSERT_EQ(manager.GetRegistrations().size(), 1u);
  EXPECT_NE(manager.GetRegistrations()[0].params.find("Seen"), std::string::npos);
}

TEST_F(Registration, AFailureAfterTheConnectionWentSendsNothing) {
  manager.SetFails(kGeneric, true);
  manager.HoldAnswers(true);
  {
    CorvaneManagerConnection gone(endpoint, u"Gone", false, false, false, u"");
    ASSERT_TRUE(manager.WaitForRegistrations(1));
  }
  manager.ReleaseAnswers();
  // The next connection now needs one message only. A fallback sent for the destroyed one would
  // show up as an extra record or take index 1.
  manager.SetFails(kGeneric, false);
  CorvaneManagerConnection next(endpoint, u"Next", false, false, false, u"");
  ASSERT_TRUE(manager.WaitForRegistrations(2));
  auto all = manager.GetRegistrations();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NE(all[1].params.find("Next"), std::string::npos);
}

TEST(LinkManagerLaunch, OnlyAConfiguredLoopbackEndpointIsUsed) {
  unsetenv(corvane::kCorvaneManagerEndpointVariable);
  corvane::SetCorvaneManagerEndpoint("");
  EXPECT_FALSE(corvane::LaunchCorvaneManagerRPC());
  // A null client means nothing is configured, while a bad value throws. The values cover hosts
  // other than loopback, a missing port or host, a port above 65535, trailing characters after the
  // number and a file path.
  for (const char* bad : {"10.0.0.1:80", "example.com:80", "127.0.0.1", "127.0.0.1:", ":80", "127.0.0.1:99999",
                          "127.0.0.1:8x", "/opt/manager/bin/manager"}) {
    corvane::SetCorvaneManagerEndpoint(bad);
    EXPECT_THROW(corvane::LaunchCorvaneManagerRPC(), corvane::LinkError) << bad;
  }
  LinkManagerStandIn manager;
  corvane::SetCorvaneManagerEndpoint("");
  // The variable counts only while the set endpoint is empty, hence the call before it. The last
  // argument overwrites a value that is already there.
  setenv(corvane::kCorvaneManagerEndpointVariable, manager.GetEndpoint().c_str(), 1);
  auto client = corvane::LaunchCorvaneManagerRPC();
  EXPECT_TRUE(client && client->IsConnected());
  unsetenv(corvane::kCorvaneManagerEndpointVariable);
}
