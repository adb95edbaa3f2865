// Server, client, project, container and collaborative-asset records.
#include <gtest/gtest.h>

#include "WireTestUtil.h"
#include "corvane/LinkRecords.h"
#include "link/WireRecords.h"
#include "tovcore/Config.h"
#include "tovcore/Trace.h"

using namespace tovcore::serialization;
using linktest::J;
using linktest::Keys;
using linktest::Read;
using linktest::Write;
using Keyset = std::set<std::string>;

namespace {

// Fills each optional field along with the plain ones, so a record made here shows the full key
// set when written. The user name and token double as needles for the trace test below.
corvane::OmniviaServerConnectInfo FullConnectInfo() {
  corvane::OmniviaServerConnectInfo info;
  info.mServerDiscoveryURL = "https://discovery.example";
  info.mEARPort = "8443";
  info.mUserName = "alice";
  info.mAuthToken = "tok-123";
  info.mAuthTokenType = "Bearer";
  // Inserted out of name order and with X-A twice, so a check of the written order can tell
  // sorting by name from insertion order: the multimap yields X-A 1, X-A 0, X-B 2.
  info.mHeaders.emplace(corvane::ImmutableString::CreateDynamic("X-B"), corvane::ImmutableString::CreateDynamic("2"));
  info.mHeaders.emplace(corvane::ImmutableString::CreateDynamic("X-A"), corvane::ImmutableString::CreateDynamic("1"));
  info.mHeaders.emplace(corvane::ImmutableString::CreateDynamic("X-A"), corvane::ImmutableString::CreateDynamic("0"));
  return info;
}

}  // namespace

TEST(Records, ServerInfoAndConnection) {
  corvane::serverinfoprotocol::ServerInfo info;
  info.mServerName = u"Vistarix";
  info.mServerAPIVersion = -2;
  info.mServerAppVersion = u"1.0";
  // Exact text is compared, so the key order, the lack of spaces and the presence of an empty
  // "sourcetypes" object are all pinned.
  EXPECT_EQ(Write(info), R"({"serverapiversion":-2,"serverappversion":"1.0","servername":"Vistarix","sourcetypes":{},)"
                         R"("supportsremotelinking":false})");
  info.mSourceTypes[u"slideshow"] = u"Slide\u00e9";
  EXPECT_EQ(linktest::Member(JSONConvert<decltype(info)>::ToJSON(info), "sourcetypes"),
            "{\"slideshow\":\"Slide\xC3\xA9\"}");

  corvanemanager::serverregistrationprotocol::ServerConnection c;
  EXPECT_EQ(Write(c), R"({"address":"","port":0})");
  // The text "0" would look the same for a signed number, so the kind is checked on the value tree
  // before it becomes text.
  EXPECT_EQ(KindOf(*GetVariantInObject(AsObject(*JSONConvert<decltype(c)>::ToJSON(c)), "port")), JSONKind::UInt);
  c.mAddress = "127.0.0.1";
  c.mPort = 65535;
  EXPECT_EQ(Read<decltype(c)>(Write(c)), c);
  EXPECT_EQ(Read<decltype(c)>(R"({"port": -1})").mPort, 65535);  // low 16 bits
  EXPECT_EQ(Read<decltype(c)>("{}"), decltype(c)());
  // A string of digits is refused, not parsed as a number.
  EXPECT_THROW(Read<decltype(c)>(R"({"port": "80"})"), boost::bad_any_cast);
}

TEST(Records, ClientInfoKeepsOnlyWhatThePeerSent) {
  // The host's own name is set to something non-empty, so the empty mName below shows that a read
  // does not fall back on it.
  tovcore::config::SetClientName(u"TestHost");
  using corvane::clientinfoprotocol::ClientInfo;
  // A default record carries a protocol version, yet the read of "{}" must clear it. Otherwise a
  // peer that sent no version would pass for one that speaks 11.0.
  EXPECT_EQ(ClientInfo().mProtoVersion, u"11.0");
  const ClientInfo empty = Read<ClientInfo>("{}");
  EXPECT_EQ(empty.mName, u"");
  EXPECT_EQ(empty.mAppVersion, u"");
  EXPECT_EQ(empty.mProtoVersion, u"");
  const ClientInfo peer = Read<ClientInfo>(R"({"name": "Enc", "appVersion": "7", "protoVersion": "11.0"})");
  EXPECT_EQ(peer.mName, u"Enc");
  EXPECT_EQ(peer.mAppVersion, u"7");
  EXPECT_THROW(Read<ClientInfo>(R"({"name": 1})"), boost::bad_any_cast);
  EXPECT_THROW(Read<ClientInfo>("[]"), boost::bad_any_cast);
}

TEST(Records, ProjectAndContainer) {
  corvane::projectprotocol::ProjectInfo project;
  project.mName = u"Show";
  project.mFile = tovcore::filesupport::File(u"/p/show.tamu");
  // The three lists of missing assets are written even when they are empty.
  EXPECT_EQ(Write(project),
            R"({"file":"/p/show.tamu","missing":{"missAssetsPropMissingFonts":[],"missAssetsPropMissingFootage":[],)"
            R"("missAssetsPropMissingPlugins":[]},"name":"Show"})");
  corvane::MissingFont font;
  // The length 9 is given because the literal alone would end at its zero byte. The written family
  // name ends there all the same: "Sans", without "junk".
  font.mFontFamily = std::string("Sans\0junk", 9);
  project.mMissing.mMissingFonts.push_back(font);
  project.mMissing.mMissingPlugins.push_back({"com.example.fx"});
  project.mMissing.mMissingFootage.push_back({u"/m/a.mov"});
  auto value = JSONConvert<decltype(project)>::ToJSON(project);
  EXPECT_EQ(linktest::Member(value, "missing"),
            R"({"missAssetsPropMissingFonts":[{"missAssetPropFontFamily":"Sans","missAssetPropFontFullName":"",)"
            R"("missAssetPropFontPostScript":"","missAssetPropFontStyle":""}],)"
            R"("missAssetsPropMissingFootage":[{"missAssetPropFootagePath":"/m/a.mov"}],)"
            R"("missAssetsPropMissingPlugins":[{"missAssetPropPluginMatchName":"com.example.fx"}]})");

  corvane::containerprotocol::ContainerInfo container;
  container.mItemInfo.mName = u"root";
  container.mItemInfo.mType = -1;
  corvane::ItemInfo item;
  item.mName = u"a";
  item.mID = tovcore::utility::Guid::CreateUnique();
  item.mType = 2;
  // The same item goes in twice; the count of 2 below shows that items with one ID are not merged.
  container.mContainedItems = {item, item};
  value = JSONConvert<decltype(container)>::ToJSON(container);
  EXPECT_EQ(Keys(value), (Keyset{"containeditems", "iteminfo"}));
  // An ID that was never set is written as the zero GUID's text, not left out, and a negative type
  // keeps its sign.
  EXPECT_EQ(linktest::Member(value, "iteminfo"),
            R"({"id":"00000000-0000-0000-0000-000000000000","name":"root","type":-1})");
  EXPECT_EQ(AsArray(*GetVariantInObject(AsObject(*value), "containeditems")).size(), 2u);
}

TEST(Records, ServerConnectInfoConditionalKeys) {
  using corvane::OmniviaServerConnectInfo;
  OmniviaServerConnectInfo plain;
  // Three keys are written even with empty values, while the discovery URL, the token type and the
  // headers are left out when they hold nothing.
  EXPECT_EQ(Write(plain), R"({"mAuthToken":"","mEARPort":"","mUserName":""})");

  const OmniviaServerConnectInfo full = FullConnectInfo();
  auto value = JSONConvert<OmniviaServerConnectInfo>::ToJSON(full);
  EXPECT_EQ(Keys(value),
            (Keyset{"mServerDiscoveryURL", "mEARPort", "mUserName", "mAuthToken", "mAuthTokenType", "mHeaders"}));
  // Pairs in the multimap's order: names ascending, equal names in insertion order.
  EXPECT_EQ(linktest::Member(value, "mHeaders"), R"([["X-A","1"],["X-A","0"],["X-B","2"]])");
  OmniviaServerConnectInfo back = Read<OmniviaServerConnectInfo>(linktest::Text(value));
  EXPECT_EQ(back, full);

  const OmniviaServerConnectInfo empty = Read<OmniviaServerConnectInfo>("{}");
  // Absent keys read as the default values, so leaving out an empty field loses nothing in a round
  // trip. mIsResolved has no key among those written for the full record, and it stays false.
  EXPECT_EQ(empty, OmniviaServerConnectInfo());
  EXPECT_FALSE(empty.mIsResolved);
}

TEST(Records, ServerConnectInfoHeaders) {
  using corvane::OmniviaServerConnectInfo;
  // "2" comes before "1" under the same name, so a reader that sorted by value would be caught.
  // The third element of the last pair is dropped without an error.
  const OmniviaServerConnectInfo two =
      Read<OmniviaServerConnectInfo>(R"({"mHeaders": [["A", "2"], ["A", "1"], ["B", "x", "ignored"]]})");
  // Asserted, since the iterator steps below rely on three entries.
  ASSERT_EQ(two.mHeaders.size(), 3u);
  auto it = two.mHeaders.begin();
  EXPECT_EQ(it->second.str(), "2");
  EXPECT_EQ((++it)->second.str(), "1");
  EXPECT_EQ((++it)->first.str(), "B");

  // Short pairs are never read past their end: they fail the read.
  const char* bad[] = {R"({"mHeaders": [["A"]]})",        R"({"mHeaders": [[]]})",       R"({"mHeaders": {}})",
                       R"({"mHeaders": ["A"]})",          R"({"mHeaders": [["A", 1]]})", R"({"mAuthToken": 5})",
                       R"({"mServerDiscoveryURL": null})"};
  // Besides the short pairs, the rows hold the wrong kind at each level: the list, a pair, a
  // pair's value and a plain field. An explicit null is refused too; it does not count as an
  // absent key.
  for (const char* text : bad) EXPECT_THROW(Read<OmniviaServerConnectInfo>(text), boost::bad_any_cast) << text;
}

TEST(Records, AssetRequestInfo) {
  using corvane::OmniviaAssetRequestInfo;
  OmniviaAssetRequestInfo request;
  request.mServerConnectInfo = FullConnectInfo();
  request.mAssetInfo.mProductionIdentifier = "p";
  request.mAssetInfo.mProductionRevision = "r";
  request.mAssetInfo.mAssetIdentifier = "a";
  EXPECT_EQ(Read<OmniviaAssetRequestInfo>(Write(request)), request);
  // Both nested objects are written even when empty, and the inner connection record keeps its own
  // rule about left-out keys.
  EXPECT_EQ(Write(OmniviaAssetRequestInfo()),
            R"({"mAssetInfo":{"mAssetIdentifier":"","mProductionIdentifier":"","mProductionRevision":""},)"
            R"("mServerConnectInfo":{"mAuthToken":"","mEARPort":"","mUserName":""}})");
  EXPECT_EQ(Read<OmniviaAssetRequestInfo>("{}"), OmniviaAssetRequestInfo());
  EXPECT_THROW(Read<OmniviaAssetRequestInfo>("[]"), boost::bad_any_cast);
  // A wrong kind one level down raises the same exception as one at the top, so callers need a
  // single handler.
  EXPECT_THROW(Read<OmniviaAssetRequestInfo>(R"({"mAssetInfo": {"mAssetIdentifier": 1}})"), boost::bad_any_cast);
}

TEST(Records, CredentialsNeverReachTheTrace) {
  std::vector<std::string> lines;
  tovcore::trace::SetSink([&](const std::string& line) { lines.push_back(line); });
  tovcore::trace::Configure("*:9");
  corvane::OmniviaAssetRequestInfo request;
  request.mServerConnectInfo = FullConnectInfo();
  const std::string text = Write(request);
  Read<corvane::OmniviaAssetRequestInfo>(text);
  // The failing read runs while the sink is in place, so whatever it traces is searched as well.
  EXPECT_THROW(Read<corvane::OmniviaAssetRequestInfo>(R"({"mServerConnectInfo": {"mAuthToken": 5}})"),
               boost::bad_any_cast);
  const std::string traced = WriteJSONTextForTrace(*J(text), corvane::CredentialKeys());
  // The sink writes to a local vector through a reference, so it is removed before the checks and
  // well before the vector goes.
  tovcore::trace::Configure("");
  tovcore::trace::SetSink(nullptr);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("tok-123"), std::string::npos) << line;
    EXPECT_EQ(line.find("alice"), std::string::npos) << line;
  }
  EXPECT_EQ(traced.find("tok-123"), std::string::npos);
  EXPECT_EQ(traced.find("alice"), std::string::npos);
  // The port must still be there: values are hidden by key, and a writer that blanked the whole
  // record would pass the two checks above.
  EXPECT_NE(traced.find("8443"), std::string::npos);
}
