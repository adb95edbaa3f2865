// The engine's link server over real loopback sockets: every message it
// serves, sent by a client built on the message layer's RPC client, and
// answered by the engine's handler or the framework's default; the exports
// it finds by project file and source GUID; registration with a stand-in
// link manager; replacement; construction failures; hostile peers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include "corvane/LinkManagerRPC.h"
#include "corvane/LinkManagerStandIn.h"
#include "link/CorvaneServer.h"
#include "link/RenderSessionTestSupport.h"
#include "link/ServerImpl.h"
#include "link/WireRecords.h"
#include "link/WireSourceInfo.h"
#include "link/WireTestUtil.h"
#include "media/ClipTestSupport.h"
#include "tovmarshal/MarshalTestSupport.h"

namespace {

using namespace tovcore::serialization;
using corvanemanager::serverregistrationprotocol::ServerConnection;
using linktest::J;
using linktest::Text;
using marshaltest::Answer;
using tovcore::filesupport::File;
using tovcore::utility::Guid;
using Rational = boost::rational<long long>;

const std::u16string kServerName = u"Vistarix Test Server";
const Vistarix::SourceTypeMap kSourceTypes{{u"slideshow", u"Vistarix slideshow"}};
constexpr char kPrefix[] = "com.quenra.corvane.";

// One JSON parameter array of the writers' forms of `values`.
template <class... T>
JSONValuePtr Params(const T&... values) {
  JSONValuePtr array = NewArray();
  (AppendToArray(*array, JSONConvert<T>::ToJSON(values)), ...);
  return array;
}
// A parameter given as JSON text (the render options are read only).
struct Raw {
  std::string text;
};
}  // namespace

namespace tovcore {
namespace serialization {
template <>
struct JSONConvert<Raw> {
  static JSONValuePtr ToJSON(const Raw& raw) { return linktest::J(raw.text); }
};
}  // namespace serialization
}  // namespace tovcore

namespace {

const Raw kOptions{"{}"};  // video or audio render options, binary reference

std::string Name(const std::string& operation) { return kPrefix + operation; }

Answer Ask(tovmarshal::RPCClient& client, const std::string& operation, const JSONValuePtr& params) {
  return marshaltest::Call(client, Name(operation).c_str(), params);
}

// What an answer says, as one text: "ok <result>" or "error <code> <text>".
std::string Describe(const Answer& a) {
  if (a.ok) return "ok " + Text(a.result);
  return "error " + std::to_string(a.code) + " " + tovcore::UTF16to8(a.text);
}
std::string Ok(const JSONValuePtr& value) {
  JSONValuePtr object = NewObject();
  AddToObject(*object, "value", value);
  return "ok " + Text(object);
}
std::string Error(int code, const std::string& text) { return "error " + std::to_string(code) + " " + text; }
const std::string kNotAnswered = Error(-10000, "request not answered");
std::string NotARequest(const std::string& operation) { return Error(-10000, Name(operation) + " is not a request"); }

// An export registered under its GUID and project file, with no media.
struct RegisteredExport {
  // The export does not hold the server, so that a test can let it go.
  RegisteredExport() {
    session = Vistarix::RenderSession::Make(
        Vistarix::HostLinkServerPtr(),
        Vistarix::RenderSessionParams(params.Record(),
                                      [](void*) { return boost::shared_ptr<Vistarix::QXBaseSequence>(); }),
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  ~RegisteredExport() { Vistarix::RenderSession::Delete(session); }
  File ProjectFile() const { return File(params.projectFile); }
  ExportParams params;
  Vistarix::RenderSession::Ptr session;
};

boost::shared_ptr<tovmarshal::RPCClient> Connect(const ServerConnection& endpoint) {
  return tovmarshal::RPCClient::Connect(endpoint.mAddress, endpoint.mPort);
}

class LinkServer : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    Start(&mInfo, nullptr);  // the session executor answers RenderXMP
    mServer = boost::make_shared<Vistarix::ServerImpl>(kServerName, kSourceTypes);
    mExport.reset(new RegisteredExport);
    mClient = Connect(mServer->GetEndpoint());
  }
  void TearDown() override {
    mClient.reset();
    mExport.reset();
    mServer.reset();
    corvane::server::SetConstructionFaultForTesting(corvane::server::ConstructionFault());
    SessionFixture::TearDown();
  }
  std::string ServerInfoAnswer(const std::u16string& name = kServerName) const {
    corvane::serverinfoprotocol::ServerInfo info;
    info.mServerName = name;
    info.mServerAPIVersion = 1;
    info.mServerAppVersion = tovcore::config::GetClientVersion();
    info.mSourceTypes = kSourceTypes;
    return Ok(JSONConvert<corvane::serverinfoprotocol::ServerInfo>::ToJSON(info));
  }

  boost::shared_ptr<Vistarix::ServerImpl> mServer;
  std::unique_ptr<RegisteredExport> mExport;
  boost::shared_ptr<tovmarshal::RPCClient> mClient;
};

TEST_F(LinkServer, ListensOnLoopbackAtAPortTheSystemPicks) {
  const ServerConnection endpoint = mServer->GetEndpoint();
  EXPECT_EQ(endpoint.mAddress, "127.0.0.1");
  EXPECT_NE(endpoint.mPort, 0);
}

// Every message of the server and its four handler objects, sent as a
// request: the engine's answer, the framework's default, "request not
// answered" for a request nobody answers, or "not a request" for a
// notification (which is registered, and never answers).
TEST_F(LinkServer, EveryMessageIsAnsweredAsCatalogued) {
  const File project = mExport->ProjectFile();
  const Guid id = mExport->session->GetGuid();
  const Guid other = Guid::CreateUnique();
  const Rational t(1, 2);
  const ServerConnection peer{"127.0.0.1", 4242};
  const corvane::OmniviaAssetInfo asset;
  const corvane::OmniviaAssetRequestInfo assetRequest;
  const corvane::SourceInfo& source = mExport->session->GetSourceInfo();
  const std::string sourceAnswer = Ok(JSONConvert<corvane::SourceInfo>::ToJSON(source));

  corvane::projectprotocol::ProjectInfo projectInfo;
  projectInfo.mName = u"Holiday";
  projectInfo.mFile = project;
  corvane::containerprotocol::ContainerInfo container;
  container.mItemInfo = corvane::ItemInfo{u"Holiday", Guid(), 1};
  container.mContainedItems.push_back(corvane::ItemInfo{source.mName, id, 0});
  // A client that gives no name still gets the whole answer.
  const Raw client{R"({"name": "", "appVersion": "1.0", "protoVersion": "11.0"})"};

  struct Row {
    const char* operation;
    JSONValuePtr params;
    std::string expected;
  };
  const Row rows[] = {
      // the server base's fifteen
      {"RegisterServerStatusChange", Params(other, peer, project), NotARequest("RegisterServerStatusChange")},
      {"UnRegisterServerStatusChange", Params(other, peer, project), NotARequest("UnRegisterServerStatusChange")},
      {"RegisterOmniviaServerStatusChange", Params(other, peer, asset),
       NotARequest("RegisterOmniviaServerStatusChange")},
      {"UnRegisterOmniviaServerStatusChange", Params(other, peer, asset),
       NotARequest("UnRegisterOmniviaServerStatusChange")},
      {"RegisterServerProgress", Params(other, peer), NotARequest("RegisterServerProgress")},
      {"UnRegisterServerProgress", Params(other, peer), NotARequest("UnRegisterServerProgress")},
      {"ConnectToServer", Params(std::u16string(u"Encoder"), other), ServerInfoAnswer()},
      {"ConnectToServerWithVersion", Params(client), ServerInfoAnswer()},
      {"GetOpenProject", Params(), Error(-10005, "GetOpenProject not supported by Corvane Interface")},
      {"OpenProject", Params(project), Ok(JSONConvert<corvane::projectprotocol::ProjectInfo>::ToJSON(projectInfo))},
      {"OpenProjectWithJSON", Params(project, std::string("{}")), Error(-1, "unimplemented")},
      {"CreateProject", Params(Raw{"\"/tmp\""}, std::u16string(u"New")),
       Error(-10005, "CreateProject not supported by Corvane Interface")},
      {"CloseProject", Params(project, true), NotARequest("CloseProject")},
      {"CloseOmniviaAsset", Params(asset, false), NotARequest("CloseOmniviaAsset")},
      {"OpenOmniviaAsset", Params(assetRequest), Error(-1, "unimplemented")},
      // the server's own four
      {"OpenFile", Params(project), sourceAnswer},
      {"CloseFile", Params(std::u16string(u"/tmp/x")), NotARequest("CloseFile")},
      {"RegisterCodecInvocation", Params(other, peer), NotARequest("RegisterCodecInvocation")},
      {"UnRegisterCodecInvocation", Params(other, peer), NotARequest("UnRegisterCodecInvocation")},
      // sources
      {"RenderXMP", Params(project, id, t, t), Error(-1, "No XMP")},
      {"SetXMP", Params(project, std::string("<x/>")), kNotAnswered},
      {"GetXMLDescription", Params(project, id), Error(-10002, "Kroff doesn't support GetXMLDescription, no reason")},
      {"DoesSourceContainLink", Params(project, id),
       Error(-10002, "Kroff doesn't support DoesSourceContainLink, no reason")},
      // video rendering
      {"RenderVideo", Params(project, other, other, t, kOptions),
       Error(-1, "There is no render session with ID of " + other.ToUTF8String())},
      {"RenderVideoForOmnivia", Params(assetRequest, other, t, kOptions),
       Error(-10000, "RenderVideoForOmnivia not supported")},
      {"RenderVideoDirect", Params(project, id, other, t, kOptions, kOptions),
       Error(-10000, "RenderVideoDirect not supported")},
      {"CancelVideoRender", Params(other), NotARequest("CancelVideoRender")},
      {"CreateVideoRenderingSession", Params(project, id, kOptions), kNotAnswered},
      {"CreateOmniviaVideoRenderingSession", Params(assetRequest, kOptions), kNotAnswered},
      {"DisposeVideoRenderingSession", Params(other), NotARequest("DisposeVideoRenderingSession")},
      {"RenderSessionVideo", Params(project, id, other, t, other), kNotAnswered},
      {"RenderSessionVideoDirect", Params(project, id, other, t, kOptions, other),
       Error(-10000, "RenderSessionVideoDirect not supported")},
      // audio rendering
      {"CreateAudioRenderingSession", Params(project, id, kOptions, t, uint32_t(1024)),
       Error(-1, "No audio for source " + id.ToUTF8String())},
      {"CreateOmniviaAudioRenderingSession", Params(assetRequest, kOptions, t, uint32_t(1024)),
       Error(-10000, "CreateOmniviaAudioRenderingSession not supported")},
      {"RenderAudio", Params(other, other),
       Error(-1, "There is no audio rendering session with ID of " + other.ToUTF8String())},
      {"RenderAudioAtTime", Params(other, other, t),
       Error(-1, "There is no audio rendering session with ID of " + other.ToUTF8String())},
      {"CancelAudioRender", Params(other, other), NotARequest("CancelAudioRender")},
      {"DisposeAudioRenderingSession", Params(other), NotARequest("DisposeAudioRenderingSession")},
      // projects
      {"GetContainer", Params(project, Guid()),
       Ok(JSONConvert<corvane::containerprotocol::ContainerInfo>::ToJSON(container))},
      {"GetSource", Params(project, id), sourceAnswer},
      {"CreateSource", Params(project, source), kNotAnswered},
      {"CreateSourceFromXML", Params(project, std::string("<x/>"), source), kNotAnswered},
      {"CreateItemsFromXML", Params(std::string("<x/>")), NotARequest("CreateItemsFromXML")},
      {"ShowSource", Params(project, id), NotARequest("ShowSource")},
      {"SendFile", Params(project, project), NotARequest("SendFile")},
      {"IsSourceLinked", Params(project, id), kNotAnswered},
      {"GetItemsAsXML", Params(project, std::vector<Guid>{id}), Error(-10000, "GetItemsAsXML not supported")},
      {"GetProjectSnapshot", Params(project, id), Error(-1, "unimplemented")},
  };
  ASSERT_EQ(std::size(rows), 19u + 29u);
  for (const Row& r : rows) {
    EXPECT_EQ(Describe(Ask(*mClient, r.operation, r.params)), r.expected) << r.operation;
    // Sent as what it is, a notification changes nothing and answers
    // nothing: the connection goes on answering in order.
    if (r.expected == NotARequest(r.operation)) {
      mClient->SendNotification(BuildCall(Name(r.operation).c_str(), r.params));
      EXPECT_EQ(Describe(Ask(*mClient, "ConnectToServer", Params(std::u16string(), other))), ServerInfoAnswer())
          << "after " << r.operation;
    }
  }
}

// Requests about no export, about another export, or with a bad argument:
// refused, and nothing changes.
TEST_F(LinkServer, RequestsThatNameNoExportOfTheClientAreRefused) {
  const File project = mExport->ProjectFile();
  const File elsewhere(u"/tmp/vx-export-test/Other.vxproj");
  const Guid id = mExport->session->GetGuid();
  const Guid unknown = Guid::CreateUnique();
  const Rational t(0, 1);
  struct Row {
    const char* what;
    const char* operation;
    JSONValuePtr params;
    std::string expected;
  } rows[] = {
      {"a file no export renders", "OpenFile", Params(elsewhere), Error(-10005, "File is not open for rendering")},
      {"a project no export renders", "OpenProject", Params(elsewhere),
       Error(-10005, "OpenProject only supported for an active RenderSession")},
      {"a container of no export", "GetContainer", Params(elsewhere, unknown), Error(-10004, "Invalid project")},
      {"a container that is not the project", "GetContainer", Params(project, id), Error(-10004, "Invalid container")},
      {"a source GUID of no export", "GetSource", Params(project, unknown), Error(-10004, "Invalid project")},
      {"an export's GUID with another project", "GetSource", Params(elsewhere, id), Error(-10004, "Invalid project")},
      {"XMP of no export", "RenderXMP", Params(project, unknown, t, t),
       Error(-10004, "Kroff - inSourceID is not open")},
      {"XMP of an export's GUID with another project", "RenderXMP", Params(elsewhere, id, t, t),
       Error(-10004, "Kroff - inSourceID is not open")},
      {"a frame of an export's GUID with another project", "RenderVideo", Params(elsewhere, id, unknown, t, kOptions),
       Error(-1, "There is no render session with ID of " + id.ToUTF8String())},
      {"audio of an export's GUID with another project", "CreateAudioRenderingSession",
       Params(elsewhere, id, kOptions, t, uint32_t(1024)),
       Error(-1, "There is no render session with ID of " + id.ToUTF8String())},
      {"a number for a text", "ConnectToServer", Params(int32_t(7), unknown),
       Error(-10004,
             "Argument 1 expected convertible to "
             "SbItSt11char_traitsItEN7tovcore7utility19SmallBlockAllocator12STLAllocatorItEEE found y")},
      {"too few parameters", "GetSource", Params(project),
       Error(-10004, tovcore::UTF16to8(tovmarshal::MissingParameterText(2, 1)))},
  };
  for (const Row& r : rows) EXPECT_EQ(Describe(Ask(*mClient, r.operation, r.params)), r.expected) << r.what;
  EXPECT_EQ(Vistarix::RenderSession::Get(id), mExport->session);
}

// Once the engine session has ended there is no executor to run the XMP
// work on: the request fails at once instead of waiting for nothing.
TEST_F(LinkServer, XMPWithoutASessionExecutorFailsAtOnce) {
  Release();
  ASSERT_FALSE(Vistarix::Vistarix::GetExecutor());
  const Rational t(0, 1);
  EXPECT_EQ(Describe(Ask(*mClient, "RenderXMP", Params(mExport->ProjectFile(), mExport->session->GetGuid(), t, t))),
            Error(-1, "Kroff - no render thread"));
}

// The registrar holds every name of the server in registration order while
// it serves, and none once it has shut down.
TEST_F(LinkServer, RegistersEveryMessageInOrderAndWithdrawsThemAll) {
  const std::vector<std::string> expected = {
      "RegisterServerStatusChange", "UnRegisterServerStatusChange", "RegisterOmniviaServerStatusChange",
      "UnRegisterOmniviaServerStatusChange", "RegisterServerProgress", "UnRegisterServerProgress", "ConnectToServer",
      "ConnectToServerWithVersion", "GetOpenProject", "OpenProject", "OpenProjectWithJSON", "CreateProject",
      "CloseProject", "CloseOmniviaAsset", "OpenOmniviaAsset",
      // source, video, audio, project groups
      "RenderXMP", "SetXMP", "GetXMLDescription", "DoesSourceContainLink", "RenderVideo", "RenderVideoForOmnivia",
      "RenderVideoDirect", "CancelVideoRender", "CreateVideoRenderingSession", "CreateOmniviaVideoRenderingSession",
      "DisposeVideoRenderingSession", "RenderSessionVideo", "RenderSessionVideoDirect", "CreateAudioRenderingSession",
      "CreateOmniviaAudioRenderingSession", "RenderAudio", "RenderAudioAtTime", "CancelAudioRender",
      "DisposeAudioRenderingSession", "GetContainer", "GetSource", "CreateSource", "CreateSourceFromXML",
      "CreateItemsFromXML", "ShowSource", "SendFile", "IsSourceLinked", "GetItemsAsXML", "GetProjectSnapshot",
      // the server's own
      "OpenFile", "CloseFile", "RegisterCodecInvocation", "UnRegisterCodecInvocation", "ReturnVideoFrame"};
  std::vector<std::string> names;
  for (const std::string& e : expected) names.push_back(Name(e));
  EXPECT_EQ(mServer->GetRegisteredNames(), names);
  for (const std::string& n : names) EXPECT_TRUE(tovmarshal::MessageRegistrar::Instance().IsRegistered(n)) << n;

  mServer->Shutdown();
  EXPECT_TRUE(mServer->GetRegisteredNames().empty());
  for (const std::string& n : names) EXPECT_FALSE(tovmarshal::MessageRegistrar::Instance().IsRegistered(n)) << n;
  EXPECT_EQ(Describe(Ask(*mClient, "ConnectToServer", Params(std::u16string(), Guid()))),
            Error(-10001, "the connection is closed"));
}

// A second server registers the same names while the first still serves;
// when the first goes, the second keeps every name and answers.
TEST_F(LinkServer, AReplacedServerThatGoesLeavesItsSuccessorAnswering) {
  auto next = boost::make_shared<Vistarix::ServerImpl>(u"Next", kSourceTypes);
  auto nextClient = Connect(next->GetEndpoint());
  // The newest registration answers, also on the old server's connection.
  EXPECT_EQ(Describe(Ask(*mClient, "ConnectToServer", Params(std::u16string(), Guid()))), ServerInfoAnswer(u"Next"));
  mServer.reset();
  for (const std::string& name : next->GetRegisteredNames())
    EXPECT_TRUE(tovmarshal::MessageRegistrar::Instance().IsRegistered(name)) << name;
  EXPECT_EQ(Describe(Ask(*nextClient, "ConnectToServer", Params(std::u16string(), Guid()))), ServerInfoAnswer(u"Next"));
  EXPECT_EQ(Describe(Ask(*nextClient, "OpenFile", Params(mExport->ProjectFile()))),
            Ok(JSONConvert<corvane::SourceInfo>::ToJSON(mExport->session->GetSourceInfo())));
}

// A construction that fails at any step withdraws what it had registered
// and leaves the server that was there answering.
TEST_F(LinkServer, AFailedConstructionWithdrawsEverythingAndKeepsThePreviousServer) {
  const std::vector<std::string> steps = {Name("RegisterServerStatusChange"),
                                          Name("OpenOmniviaAsset"),
                                          Name("RenderXMP"),
                                          Name("RenderSessionVideoDirect"),
                                          Name("RenderAudio"),
                                          Name("GetProjectSnapshot"),
                                          Name("OpenFile"),
                                          Name("UnRegisterCodecInvocation"),
                                          "ServerStart"};
  const std::vector<std::string> before = mServer->GetRegisteredNames();
  for (const std::string& step : steps) {
    corvane::server::SetConstructionFaultForTesting([step](const std::string& at) {
      if (at == step) throw std::runtime_error("injected at " + at);
    });
    EXPECT_THROW(Vistarix::ServerImpl(u"Broken", kSourceTypes), std::runtime_error) << step;
    corvane::server::SetConstructionFaultForTesting(corvane::server::ConstructionFault());
    for (const std::string& name : before)
      EXPECT_TRUE(tovmarshal::MessageRegistrar::Instance().IsRegistered(name)) << step << ": " << name;
    EXPECT_EQ(Describe(Ask(*mClient, "ConnectToServer", Params(std::u16string(), Guid()))), ServerInfoAnswer()) << step;
  }
  mServer.reset();
  for (const std::string& name : before)
    EXPECT_FALSE(tovmarshal::MessageRegistrar::Instance().IsRegistered(name)) << "left behind: " << name;
}

TEST_F(LinkServer, CountsSessionsAndRefusesOpensWhileTheCountIsNotPositive) {
  Vistarix::ServerImpl server(u"Counting", kSourceTypes);  // no client ever connects to it
  const tovtransport::SessionPtr none;
  struct Step {
    bool open;
    int expected;
  } steps[] = {{true, 0}, {false, 0}, {false, 0}, {false, 0},  // 1, 0, -1, -2
               {true, 5}, {true, 5},  {true, 0}};              // -1, 0, 1
  for (const Step& step : steps)
    EXPECT_EQ(step.open ? server.OnSessionOpened(none) : server.OnSessionClosed(none), step.expected);
}

// Raw peers: a frame that is not a message, a length beyond the largest
// frame, and one that vanishes mid-frame each lose their own connection;
// the well-behaved client keeps its answers.
TEST_F(LinkServer, AHostilePeerClosesOnlyItsOwnConnection) {
  struct Row {
    const char* what;
    std::string bytes;
    bool closedByServer;
  } rows[] = {
      {"garbage", tovtransport::FrameHeader(7) + "garbage", true},
      {"malformed JSON", tovtransport::FrameHeader(9) + "{\"call\":[", true},
      {"oversized", std::string("\xff\xff\xff\xff", 4), true},
      {"vanishing mid-frame", tovtransport::FrameHeader(100) + "{\"x", false},
  };
  const ServerConnection endpoint = mServer->GetEndpoint();
  for (const Row& r : rows) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.mPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << r.what;
    ASSERT_EQ(::send(fd, r.bytes.data(), r.bytes.size(), MSG_NOSIGNAL), ssize_t(r.bytes.size())) << r.what;
    if (r.closedByServer) {
      timeval guard{30, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
      char byte;
      EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << r.what << ": the server should close the connection";
    }
    ::close(fd);
    EXPECT_EQ(Describe(Ask(*mClient, "ConnectToServer", Params(std::u16string(), Guid()))), ServerInfoAnswer())
        << r.what;
  }
}

// ---- a clip export's metadata ----

class ClipExportXMP : public ClipFixture {};

// The XMP of a clip export comes from the clip's source on the media link:
// its text, or "Source is offline" when the source does not give it.
TEST_F(ClipExportXMP, ComesFromTheClipsSource) {
  corvane::testcontrol::SourceSpec spec;
  spec.xmp = "<x:xmpmeta/>";
  corvane::testcontrol::GetScript().sources[u"/media/xmp.mov"] = spec;
  Recorder opened;
  const auto clip = OpenClip(u"/media/xmp.mov", opened);
  ASSERT_TRUE(opened.WaitFor(1));
  Settle();
  ASSERT_TRUE(clip->GetSource());

  ExportParams exported;
  Vistarix::RenderSessionParams params;
  params.mSource = exported.record.source;
  params.mProjectFile = exported.projectFile;
  params.mVideoMedia = clip;
  const auto session = Vistarix::RenderSession::Make(Vistarix::HostLinkServerPtr(), params, nullptr, nullptr, nullptr,
                                                     nullptr, nullptr, nullptr);
  Vistarix::ServerImpl server(kServerName, kSourceTypes);
  const auto client = Connect(server.GetEndpoint());
  const JSONValuePtr request = Params(File(exported.projectFile), session->GetGuid(), Rational(0), Rational(1));
  EXPECT_EQ(Describe(Ask(*client, "RenderXMP", request)), Ok(NewString("<x:xmpmeta/>")));
  corvane::testcontrol::GetScript().xmp = corvane::testcontrol::Fault(corvane::testcontrol::Fault::kOffline);
  EXPECT_EQ(Describe(Ask(*client, "RenderXMP", request)), Error(-10000, "Source is offline"));
  Vistarix::RenderSession::Delete(session);
}

// ---- through the engine session and the link manager ----

class HostLinkServer : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    corvane::SetCorvaneManagerEndpoint(mManager.GetEndpoint());
  }
  void TearDown() override {
    SessionFixture::TearDown();
    corvane::SetCorvaneManagerEndpoint(std::string());
  }
  void StartNamed(const char* serverName) {
    mTable = {1, {{"slideshow", "Vistarix slideshow"}}};
    QXHostInfo info = MakeHostInfo();
    info.hostServerName = serverName;
    info.sourceTypes = reinterpret_cast<QXSourceTypes*>(&mTable);
    Start(&info, nullptr);
  }
  // The endpoint announced by the registration `index`.
  ServerConnection Announced(size_t index) {
    EXPECT_TRUE(mManager.WaitForRegistrations(index + 1));
    const auto registrations = mManager.GetRegistrations();
    if (registrations.size() <= index) return ServerConnection();
    const JSONValuePtr params = J(registrations[index].params);
    return JSONConvert<ServerConnection>::FromJSON(*AsArray(*params).at(1));
  }
  std::string ServerName(tovmarshal::RPCClient& client) {
    const Answer a = Ask(client, "ConnectToServer", Params(std::u16string(u"Encoder"), Guid::CreateUnique()));
    if (!a.ok) return Describe(a);
    const JSONValuePtr info = GetVariantInObject(AsObject(*a.result), "value");
    return info ? linktest::Member(info, "servername") : "<no value>";
  }

  corvane::LinkManagerStandIn mManager;
  struct {
    uint64_t count;
    QXSourceTypePair pairs[1];
  } mTable{};
};

// The session builds the engine's server from the host information; a client
// finds it through the link manager, also when the manager knows only an
// older registration form; a later start replaces it, and the new server
// answers after the old one is gone.
TEST_F(HostLinkServer, AClientFindsTheSessionsServerThroughTheLinkManager) {
  mManager.SetFails(corvane::LinkManagerStandIn::kMessages[0], true);
  StartNamed("Host A");
  ASSERT_TRUE(Vistarix::Vistarix::GetHostServer());
  ASSERT_TRUE(mManager.WaitForRegistrations(2));
  EXPECT_EQ(mManager.GetRegistrations()[0].name, corvane::LinkManagerStandIn::kMessages[0]);
  EXPECT_EQ(mManager.GetRegistrations()[1].name, corvane::LinkManagerStandIn::kMessages[1]);
  const ServerConnection first = Announced(1);
  EXPECT_EQ(first.mAddress, "127.0.0.1");
  auto client = Connect(first);
  EXPECT_EQ(ServerName(*client), "\"Host A\"");

  mManager.SetFails(corvane::LinkManagerStandIn::kMessages[0], false);
  StartNamed("Host B");
  const ServerConnection second = Announced(2);
  EXPECT_NE(second.mPort, first.mPort);
  auto next = Connect(second);
  EXPECT_EQ(ServerName(*next), "\"Host B\"");
  // The replaced server has stopped: its client is told so, never left waiting.
  EXPECT_EQ(ServerName(*client), Error(-10001, "the connection is closed"));
  Release();
  Release();
  EXPECT_FALSE(tovmarshal::MessageRegistrar::Instance().IsRegistered(Name("ConnectToServer")));
}

// A rebuild that fails part-way (here the new server's transport does not
// start, after its messages were registered) leaves the server made before
// answering, on the connections it had and on new ones.
TEST_F(HostLinkServer, AServerThatCannotBeRebuiltLeavesThePreviousOneAnswering) {
  StartNamed("Host A");
  const Vistarix::HostLinkServerPtr first = Vistarix::Vistarix::GetHostServer();
  ASSERT_TRUE(first);
  const ServerConnection endpoint = Announced(0);
  auto client = Connect(endpoint);
  EXPECT_EQ(ServerName(*client), "\"Host A\"");
  corvane::server::SetConstructionFaultForTesting([](const std::string& step) {
    if (step == "ServerStart") throw std::runtime_error("no transport");
  });
  StartNamed("Host B");
  corvane::server::SetConstructionFaultForTesting(corvane::server::ConstructionFault());
  EXPECT_EQ(Vistarix::Vistarix::GetHostServer(), first);
  EXPECT_EQ(ServerName(*client), "\"Host A\"");
  auto later = Connect(endpoint);
  EXPECT_EQ(ServerName(*later), "\"Host A\"");
  Release();
  Release();
}

}  // namespace
