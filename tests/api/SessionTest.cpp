/*
 * These tests follow a session from its first start to its last release, through the C entry point
 * that a host uses. The first start builds the session, later ones add a reference and may replace
 * the callback or the host server, and the release that drops the last reference takes everything
 * down. Around that they check what hangs on the session: messages to the host, client identity,
 * the host link server and the memory balancer. Much of this state belongs to the process, so
 * tests put back or reset what they change, and starts and releases have to balance.
 */
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "SessionTestSupport.h"
#include "support/TraceCapture.h"
#include "api/KroffMemoryBalancer.h"
#include "base/SessionHooks.h"
#include "corvane/MemoryBalancer.h"
#include "corvane/ProcessCoordination.h"
#include "tovaudiodevice/AudioDeviceResamplerRegistry.h"
#include "tovcore/Config.h"
#include "tovcore/UTF.h"
#include "tovcore/UTF16StringStream.h"

using Session = Vistarix::Vistarix;
using Vistarix::GetDispatcherAddress;
using Vistarix::GetSessionExecutor;

namespace {

class SessionLifecycle : public SessionFixture {};

// Each start adds one reference to the same session and returns the same handle; what a later
// start may change is checked step by step.
TEST_F(SessionLifecycle, FirstAndLaterStarts) {
  Recorder first, second;
  bool early = false;
  // The hook is in place only while Start runs, so early can become true only if a note arrived
  // before the handle was returned.
  first.mOnNote = [&](_QXResult*) { early = early || first.Notes().size() == 1; };
  void* handle = Start(&mInfo, &first);
  first.mOnNote = nullptr;
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(early);  // the first message came before the handle
  ASSERT_FALSE(first.Messages().empty());
  EXPECT_EQ(first.Messages()[0], "CreateSourceServer:Creating QXServer");
  EXPECT_EQ(first.Notes()[0].sender, 0u);
  // The size leaves out the terminating NUL.
  EXPECT_EQ(first.Notes()[0].size, std::strlen("CreateSourceServer:Creating QXServer"));
  // The handle is the address of a binding header: its owner is the session, and its dispatcher is
  // the function the host calls with it.
  EXPECT_EQ(static_cast<BindingHeader*>(handle)->owner, Session::Current().get());
  EXPECT_EQ(static_cast<BindingHeader*>(handle)->dispatcher, reinterpret_cast<void*>(&Vistarix::VistaroFunctionImpl));
  EXPECT_EQ(Session::GetHostPointProduct(), 4);
  EXPECT_EQ(Session::GetExecutor()->GetName(), "Kroff render thread");
  // What the session lends the folders below it, while it is published.
  EXPECT_EQ(GetDispatcherAddress(), reinterpret_cast<void*>(&Vistarix::VistaroFunctionImpl));
  EXPECT_EQ(GetSessionExecutor(), Session::GetExecutor());
  EXPECT_EQ(tovaudiodevice::AudioDeviceResamplerRegistry::GetInstance().GetResamplerToUse(), 0x6C696E20u);
  Settle();
  EXPECT_EQ(first.Statuses(), std::vector<uint32_t>{0});

  // A null callback keeps the first; the host kind is set again; folders ignored.
  QXHostInfo bramblex = MakeHostInfo("Bramblex");
  const char16_t folder[] = u"/opt/other-media-server";
  bramblex.mediaServerFolder = reinterpret_cast<const uint16_t*>(folder);
  // The folder outlives sessions (another test may have set it): only check
  // that a later start leaves it as it was.
  const std::u16string folderBefore = Session::GetCVMSFolderPath();
  // If the folder already had this value, the comparison after the second start would prove
  // nothing.
  ASSERT_NE(folderBefore, u"/opt/other-media-server");
  EXPECT_EQ(Start(&bramblex, nullptr), handle);
  EXPECT_EQ(Session::GetHostPointProduct(), 3);
  EXPECT_EQ(Session::GetCVMSFolderPath(), folderBefore);
  first.Clear();
  // The start just before passed no callback, so this must still arrive at the first recorder.
  Session::DisplayMessage(std::string("to the first"));
  EXPECT_EQ(first.Messages(), std::vector<std::string>{"to the first"});

  // A new callback replaces callback and reference constant together.
  EXPECT_EQ(Start(nullptr, &second), handle);
  Session::DisplayMessage(std::string("to the second"));
  // Still the one message from before: the replaced callback hears nothing more.
  EXPECT_EQ(first.Messages().size(), 1u);
  ASSERT_EQ(second.Messages(), std::vector<std::string>{"to the second"});
  EXPECT_EQ(second.Notes()[0].refCon, &second);

  // Three starts so far: the first, the one with the other host information, and the one that
  // brought the second callback.
  EXPECT_EQ(Session::GetReferenceCount(), 3u);
  Release();
  Release();
  // Two of three references are gone, and the session still serves; the next release is the one
  // that ends it.
  EXPECT_TRUE(Session::GetExecutor());
  Release();
  EXPECT_FALSE(Session::GetExecutor());
  EXPECT_FALSE(Session::Current());
  EXPECT_FALSE(GetSessionExecutor());
  // Handles made without a session carry the dispatcher all the same.
  EXPECT_EQ(GetDispatcherAddress(), reinterpret_cast<void*>(&Vistarix::VistaroFunctionImpl));
  Release();  // no session: nothing
  // A release without a session must not take the count below zero, or the next start would not
  // count as a first one.
  EXPECT_EQ(Session::GetReferenceCount(), 0u);
}

// A start with the wrong interface version returns 0, makes no session and tells the callback
// nothing. The error manager lives exactly as long as a session and is there again for the next
// one.
TEST_F(SessionLifecycle, VersionCheckAndErrorManagerPerSession) {
  Recorder rec;
  EXPECT_EQ(Vistarix::VistaroFunctionImpl(kQXInitVistarix, nullptr, reinterpret_cast<void*>(uintptr_t(0x20008)), &mInfo,
                                          &Recorder::Proc, &rec),
            0u);
  EXPECT_FALSE(Session::Current());
  EXPECT_TRUE(rec.Notes().empty());

  // Checked before the start, since a manager left over from elsewhere would make the next check
  // meaningless.
  ASSERT_EQ(tovcore::config::ErrorManager::Get(true), nullptr);
  Start(&mInfo, &rec);
  auto* manager = tovcore::config::ErrorManager::Get(true);
  EXPECT_NE(manager, nullptr);
  Release();
  EXPECT_EQ(tovcore::config::ErrorManager::Get(true), nullptr);
  Start(&mInfo, &rec);
  EXPECT_NE(tovcore::config::ErrorManager::Get(true), nullptr);
  Release();
}

TEST_F(SessionLifecycle, ClientIdentityAndFoldersAtFirstStart) {
  // The identity is set once per process, and an earlier test may have done so already; without
  // the reset the names below would not be taken.
  tovcore::config::ResetClientIdentityForTesting();
  QXHostInfo info = MakeHostInfo("Bramblex");
  info.version = "5.1";
  info.internalVersion = "5.1.7";
  info.buildNumber = "42";
  const char16_t manager[] = u"/opt/link-manager";
  const char16_t media[] = u"/opt/media-server";
  info.linkManagerFolder = reinterpret_cast<const uint16_t*>(manager);
  info.mediaServerFolder = reinterpret_cast<const uint16_t*>(media);
  // The value 5 is on purpose neither 0 nor 1: it has to arrive at the link as plain true.
  info.linkFlag = 5;
  info.linkNumber = 77;
  Start(&info, nullptr);
  EXPECT_EQ(tovcore::config::GetClientName(), u"Bramblex");
  EXPECT_EQ(tovcore::config::GetClientVersion(), u"5.1");
  EXPECT_EQ(tovcore::config::GetClientInternalVersion(), u"5.1.7");
  EXPECT_EQ(tovcore::config::GetClientCompanyName(), u"Quenra");
  EXPECT_EQ(tovcore::config::GetClientBuildNumber(), u"42");
  EXPECT_EQ(corvane::GetCorvaneManagerFolderPath(), u"/opt/link-manager");
  EXPECT_EQ(Session::GetCVMSFolderPath(), u"/opt/media-server");
  const auto counters = corvane::testcontrol::GetCounters();
  EXPECT_TRUE(counters.lastMediaServerFlag);
  EXPECT_EQ(counters.lastMediaServerNumber, 77u);
  Release();

  // Set once: a new session does not touch it, and keeps the folder it does not give.
  QXHostInfo other = MakeHostInfo("Solvane");
  Start(&other, nullptr);
  // The second session names another host, but the identity of the first start stands, and the
  // folder it leaves out is kept as well.
  EXPECT_EQ(tovcore::config::GetClientName(), u"Bramblex");
  EXPECT_EQ(Session::GetCVMSFolderPath(), u"/opt/media-server");
  Release();
}

TEST_F(SessionLifecycle, MessagesAndDeviceDescription) {
  Recorder rec;
  // Neither this message nor the next one has a receiver; both must simply be dropped.
  Session::DisplayMessage(std::string("nobody"));  // no session
  Start(&mInfo, nullptr);
  Session::DisplayMessage(std::string("nobody either"));  // null callback
  Release();
  Start(&mInfo, &rec);
  Settle();
  rec.Clear();
  const char16_t cut[] = {u'a', u'b', 0, u'c'};
  // The string has four units with a NUL at index 2. The message ends at that NUL, so "ab" arrives
  // with size 2.
  Session::DisplayMessage(std::u16string(cut, 4));
  ASSERT_EQ(rec.Messages(), std::vector<std::string>{"ab"});
  EXPECT_EQ(rec.Notes()[0].size, 2u);

  Recorder devices;
  tovcore::oUTF16StringStream text;
  text << u"<Device>Virtual Output</Device>";
  // The device description goes to the callback passed here and not to the session's, as the last
  // check of this test confirms.
  Session::SniffIODevicesNotify(&Recorder::Proc, &devices, text);
  ASSERT_EQ(devices.Notes().size(), 1u);
  const Note n = devices.Notes()[0];
  EXPECT_EQ(n.status, 11u);
  EXPECT_EQ(n.sender, 4u);
  EXPECT_FALSE(n.hasBinding);
  EXPECT_EQ(n.Text(), "<Device>Virtual Output</Device>");
  Release();
  EXPECT_EQ(rec.Messages().size(), 1u);
}

// An exception from the host's callback must not leave the engine: the start still completes, and
// the media server's status is delivered after the callback has thrown on earlier messages.
TEST_F(SessionLifecycle, AHostCallbackThatThrowsStopsNothing) {
  Recorder rec;
  rec.mOnNote = [](_QXResult*) { throw std::runtime_error("host failure"); };
  Start(&mInfo, &rec);
  Settle();
  EXPECT_EQ(rec.Statuses(), std::vector<uint32_t>{0});
  Release();
}

// A link thread keeps calling the static session functions while the last reference goes. They
// have to cope with a session that is there, ending or gone, because the loop runs on past the
// release.
TEST_F(SessionLifecycle, ShutdownUnderLoadFromALinkThread) {
  Recorder rec;
  Start(&mInfo, &rec);
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread link([&] {
    while (!stop) {
      Session::DisplayMessage(std::string("busy"));
      Session::GetExecutor();
      Session::GetHostServer();
      ++rounds;
    }
  });
  while (rounds == 0) std::this_thread::yield();  // the link thread is busy before the release
  Release();
  stop = true;
  link.join();
  EXPECT_FALSE(Session::Current());
}

TEST_F(SessionLifecycle, AReleaseReturnsOnlyOnceTheHostCallsUnderWayElsewhereHaveReturned) {
  // The media server's answer reaches the host on a link thread and is held
  // there until the release is seen waiting for it: the host may free what
  // its callback uses as soon as the release returns.
  TraceCapture trace("Vistarix:3");
  // Looks for the trace line that a release writes while it waits for one host call. This is how
  // the test sees, from outside, that Release has begun to wait.
  const auto waiting = [&] {
    for (const std::string& m : trace.Messages("Vistarix"))
      if (m.find("release waits for 1 host calls under way") != std::string::npos) return true;
    return false;
  };
  const std::thread::id hostThread = std::this_thread::get_id();
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false, done = false, sawWait = false;
  std::atomic<bool> released{false};
  bool releasedBeforeReturn = false;
  Recorder rec;
  rec.mOnNote = [&](_QXResult*) {
    // Notes on the starting thread pass at once. Holding one of them would block Start itself, and
    // the release would never be reached.
    if (std::this_thread::get_id() == hostThread) return;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // One call is held and further ones pass, so the number of calls under way that the trace
      // line names stays at 1.
      if (inside) return;
      inside = true;
      changed.notify_all();
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Normally the loop ends when the release is seen waiting. A release that returned too early
    // ends it as well, and the time limit keeps a failing run from hanging.
    while (!waiting() && !released && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> lock(mutex);
    sawWait = waiting();
    // Must read false: released is set after Release returns, and that may not happen while this
    // callback is still running.
    releasedBeforeReturn = released;
    done = true;
    changed.notify_all();
  };
  Start(&mInfo, &rec);
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The release may start only when the link thread is inside the callback; otherwise there
    // would be no call for it to wait for.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return inside; }));
  }
  Release();
  released = true;
  std::unique_lock<std::mutex> lock(mutex);
  // The callback uses locals of this test by reference, so the test stays here until it has
  // finished with them.
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return done; }));
  EXPECT_TRUE(sawWait);
  EXPECT_FALSE(releasedBeforeReturn);
}

// ---- host information and the host link server ----

TEST(HostInfo, HostKindByName) {
  // The name must match exactly, including case. "Solvane2" and "Brambl" would get through if only
  // a beginning were compared.
  const struct {
    const char* name;
    int kind;
  } cases[] = {{"Solvane", 4}, {"Bramblex", 3}, {"solvane", 0}, {"Solvane2", 0}, {"", 0}, {nullptr, 0}, {"Brambl", 0}};
  for (const auto& c : cases) EXPECT_EQ(Vistarix::HostNameToPointProduct(c.name), c.kind) << (c.name ? c.name : "null");
}

TEST(HostInfo, SourceTypeMap) {
  // Has the layout the host passes, a count followed directly by that many pairs, with room for
  // more than one pair.
  struct Table {
    uint64_t count;
    QXSourceTypePair pairs[4];
  } table{4, {{"a", "1"}, {"b", nullptr}, {nullptr, "x"}, {"a", "2"}}};
  auto map = Vistarix::BuildSourceTypeMap(reinterpret_cast<QXSourceTypes*>(&table));
  // Pairs with a null on either side are left out, and a repeated key takes its last value, so
  // four pairs shrink to the single entry a = 2.
  EXPECT_EQ(map, (Vistarix::SourceTypeMap{{u"a", u"2"}}));
  // Bytes above 0x7F are widened as Latin-1.
  struct One {
    uint64_t count;
    QXSourceTypePair pairs[1];
  } latin{1, {{"caf\xE9", "\xFF"}}};
  EXPECT_EQ(Vistarix::BuildSourceTypeMap(reinterpret_cast<QXSourceTypes*>(&latin)),
            (Vistarix::SourceTypeMap{{u"caf\u00e9", u"\u00ff"}}));
  EXPECT_TRUE(Vistarix::BuildSourceTypeMap(nullptr).empty());
}

// A host link server that does nothing but log its building and its shutdown, so the order of the
// two across servers can be compared. It writes to a log it does not own, which has to outlive it.
struct FakeServer : Vistarix::HostLinkServer {
  FakeServer(std::vector<std::string>* log, std::string name) : mLog(log), mName(std::move(name)) {
    mLog->push_back("build " + mName);
  }
  void Shutdown() override { mLog->push_back("shutdown " + mName); }
  std::vector<std::string>* mLog;
  std::string mName;
};

// Runs the session tests with a factory that builds FakeServers and keeps the type map it was last
// given.
class HostServer : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    Vistarix::SetHostServerFactory([this](const std::u16string& name, const Vistarix::SourceTypeMap& types) {
      // Thrown before anything is stored or logged, so a failed build leaves no trace in mTypes or
      // mLog.
      if (mThrow) throw std::runtime_error("address in use");
      mTypes = types;
      return Vistarix::HostLinkServerPtr(new FakeServer(&mLog, tovcore::UTF16to8(name)));
    });
  }
  void TearDown() override {
    SessionFixture::TearDown();
    // The factory refers to this fixture and is kept outside it, so an empty one takes its place
    // before the fixture is gone.
    Vistarix::SetHostServerFactory(Vistarix::HostServerFactory());
  }
  std::vector<std::string> mLog;
  Vistarix::SourceTypeMap mTypes;
  bool mThrow = false;
};

// A later start replaces the host server only if it names one and the new one can be built.
TEST_F(HostServer, ReplacementRule) {
  struct Table {
    uint64_t count;
    QXSourceTypePair pairs[2];
  } table{2, {{"video", "1"}, {"video", "2"}}}, empty{0, {}};
  QXHostInfo named = MakeHostInfo();
  named.hostServerName = "Host A";
  named.sourceTypes = reinterpret_cast<QXSourceTypes*>(&empty);
  Recorder rec;
  Start(&named, &rec);
  Settle();
  EXPECT_FALSE(Session::GetHostServer());  // count 0: no server
  // A name with an empty table builds nothing but still counts as initialized, and this does not
  // prevent a later start from building a server.
  EXPECT_TRUE(Session::HostServerInitialized());

  named.sourceTypes = reinterpret_cast<QXSourceTypes*>(&table);
  Start(&named, nullptr);
  // The key occurs twice in the table, and the second value wins.
  EXPECT_EQ(mTypes, (Vistarix::SourceTypeMap{{u"video", u"2"}}));
  auto a = Session::GetHostServer();
  ASSERT_TRUE(a);

  // The built-in information names no server: the server stays.
  QXHostInfo builtIn = MakeHostInfo();
  Start(&builtIn, nullptr);
  EXPECT_EQ(Session::GetHostServer(), a);

  // A new name: the new server is built while the old one serves, then
  // the old one stops.
  named.hostServerName = "Host B";
  Start(&named, nullptr);
  // "build Host B" stands before "shutdown Host A", so there is no moment without a server.
  EXPECT_EQ(mLog, (std::vector<std::string>{"build Host A", "build Host B", "shutdown Host A"}));
  auto b = Session::GetHostServer();
  EXPECT_NE(b, a);

  // A server that cannot be built: status 1, and the previous one stays.
  mThrow = true;
  rec.Clear();
  Start(&named, nullptr);
  EXPECT_EQ(Session::GetHostServer(), b);
  EXPECT_EQ(mLog.back(), "shutdown Host A");
  // These starts passed no callback, so the failure goes to the recorder of the first one.
  EXPECT_EQ(rec.Statuses(), std::vector<uint32_t>{1});
  // One release for each of the five starts, including the one whose server could not be built;
  // that start counted all the same.
  for (int i = 0; i < 5; ++i) Release();
  EXPECT_FALSE(Session::HostServerInitialized());
  EXPECT_EQ(mLog.back(), "shutdown Host B");
}

TEST_F(HostServer, AServerBuiltMeanwhileIsNotLeftServing) {
  struct Table {
    uint64_t count;
    QXSourceTypePair pairs[1];
  } table{1, {{"k", "v"}}};
  // While "Host A" is being built, another start builds "Host B"; "Host A"
  // comes last and answers, and "Host B" is shut down, not left serving.
  Vistarix::SetHostServerFactory([this, &table](const std::u16string& name, const Vistarix::SourceTypeMap&) {
    const std::string n = tovcore::UTF16to8(name);
    // The nested call stands in for another thread that finishes its server while this build is
    // under way. It ends after one level, because the inner name is a different one.
    if (n == "Host A") Session::Current()->MakeHostServer("Host B", reinterpret_cast<QXSourceTypes*>(&table));
    return Vistarix::HostLinkServerPtr(new FakeServer(&mLog, n));
  });
  Start(&mInfo, nullptr);
  Session::Current()->MakeHostServer("Host A", reinterpret_cast<QXSourceTypes*>(&table));
  // "Host A" is logged after "Host B" because its object is made once the nested call has
  // returned. Whatever server is in place at that point must be shut down, not just the one seen
  // when the build began.
  EXPECT_EQ(mLog, (std::vector<std::string>{"build Host B", "build Host A", "shutdown Host B"}));
  auto* server = dynamic_cast<FakeServer*>(Session::GetHostServer().get());
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->mName, "Host A");
  Release();
  EXPECT_EQ(mLog.back(), "shutdown Host A");
}

// ---- the last release ----

TEST_F(HostServer, LastReleaseOrder) {
  struct Table {
    uint64_t count;
    QXSourceTypePair pairs[1];
  } table{1, {{"k", "v"}}};
  QXHostInfo named = MakeHostInfo();
  named.hostServerName = "Host";
  named.sourceTypes = reinterpret_cast<QXSourceTypes*>(&table);
  Recorder rec;
  Start(&named, &rec);
  Settle();
  ASSERT_TRUE(processcoordination::IsClientInitialized());
  Call(kQXInitMemoryBalancer, const_cast<char*>("balancer"), nullptr);
  // One live balancer now, so that the zero after the release means something.
  ASSERT_EQ(memorybalancer::MemoryBalancer::LiveCount(), 1);

  std::atomic<bool> timedOut{false};
  // A weak reference, because a strong one would itself keep the executor alive past the release.
  boost::weak_ptr<tovcore::threads::AsyncThreadedExecutor> executor = Session::GetExecutor();
  // A delayed task still pending at the release must be dropped: it may neither run early nor hold
  // up the shutdown until its time comes.
  Session::GetExecutor()->Post([&] { timedOut = true; }, 30000);

  // The media cache hook is added first, yet it has to run second: the stage passed with a hook
  // decides, not the order of adding.
  Vistarix::AddShutdownHook(Vistarix::kShutdownClipMediaCache, "test cache", [&] { mLog.push_back("media cache"); });
  Vistarix::AddShutdownHook(Vistarix::kShutdownClipsWaitingForMedia, "test clips", [&] {
    // Unpublished first: nobody reaches the session any more.
    mLog.push_back(Session::GetExecutor() || Session::Current() ? "clips (session visible)" : "clips");
  });
  Release();
  Vistarix::RemoveShutdownHook("test cache");
  Vistarix::RemoveShutdownHook("test clips");

  // The clips come first and already find no session, then the media cache goes, and the host
  // server stops last.
  EXPECT_EQ(mLog, (std::vector<std::string>{"build Host", "clips", "media cache", "shutdown Host"}));
  EXPECT_TRUE(executor.expired());
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(corvane::testcontrol::GetCounters().uninitializeClientCalls, 1);
  EXPECT_EQ(memorybalancer::MemoryBalancer::LiveCount(), 0);
  EXPECT_EQ(tovcore::config::ErrorManager::Get(true), nullptr);
}

// ---- the memory balancer ----

std::mutex sReportMutex;
// The balancer's callback gets a value and no context pointer, so what it reports has to be
// collected in variables at file level.
std::condition_variable sReportChanged;
std::vector<unsigned long long> sReports;
void ReportProc(unsigned long long v) {
  std::lock_guard<std::mutex> lock(sReportMutex);
  sReports.push_back(v);
  sReportChanged.notify_all();
}
// Handed to a second init, which must be ignored; a call to it means that it replaced the first
// callback.
void OtherReportProc(unsigned long long) { ADD_FAILURE() << "the second callback was kept"; }

class MemoryBalancerRows : public SessionFixture {};

TEST_F(MemoryBalancerRows, BridgeThroughTheDispatcher) {
  {
    std::lock_guard<std::mutex> lock(sReportMutex);
    sReports.clear();  // the test may run more than once in a process
  }
  // Starts at a value no getter should return, so that a getter that writes nothing is noticed.
  uint64_t value = 99;
  _QXMemoryBalancerApplicationState state{1, 2, 10, 2};
  // Before any session: nothing is built, getters answer 0, setters do nothing.
  Call(kQXInitMemoryBalancer, const_cast<char*>("early"), reinterpret_cast<void*>(&ReportProc));
  EXPECT_EQ(memorybalancer::MemoryBalancer::LiveCount(), 0);
  Call(kQXMemoryBalancerGetMemoryToUseForOtherApplications, &value);
  EXPECT_EQ(value, 0u);
  Call(kQXMemoryBalancerSetApplicationState, &state);
  for (uint32_t sel = 3; sel <= 7; ++sel) EXPECT_EQ(Call(sel), 0u);  // null parameters

  Start(&mInfo, nullptr);
  // A null host callback: the report is dropped.
  Call(kQXInitMemoryBalancer, const_cast<char*>("engine"), nullptr);
  auto bridge = Vistarix::KroffMemoryBalancer::Instance();
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->mBalancer->GetName(), u"engine");
  // There is no host callback to receive this 5. It must not turn up in the reports compared at
  // the end either.
  bridge->mBalancer->EmitReport(5);
  bridge.reset();
  Release();

  Start(&mInfo, nullptr);
  Call(kQXInitMemoryBalancer, const_cast<char*>("engine"), reinterpret_cast<void*>(&ReportProc));
  Call(kQXInitMemoryBalancer, const_cast<char*>("second"), reinterpret_cast<void*>(&OtherReportProc));
  bridge = Vistarix::KroffMemoryBalancer::Instance();
  EXPECT_EQ(bridge->mBalancer->GetName(), u"engine");
  // The second init changed neither name nor callback and did not build another balancer.
  EXPECT_EQ(memorybalancer::MemoryBalancer::LiveCount(), 1);

  Call(kQXMemoryBalancerSetApplicationState, &state);
  const auto s = bridge->mBalancer->GetApplicationState();
  EXPECT_EQ(s.current, 1u);
  EXPECT_EQ(s.desired, 2u);
  EXPECT_EQ(s.maximum, 10u);
  EXPECT_EQ(s.priority, memorybalancer::kMemoryPriority_High);
  Call(kQXMemoryBalancerGetMinimumMemoryToUseForOtherApplications, &value);
  // This is the maximum of 10 less the desired 2; less the current 1 it would be 9.
  EXPECT_EQ(value, 8u);

  uint64_t forOthers = 4096;
  Call(kQXMemoryBalancerSetMemoryToUseForOtherApplications, &forOthers);
  Call(kQXMemoryBalancerGetMemoryToUseForOtherApplications, &value);
  EXPECT_EQ(value, 4096u);
  {
    std::unique_lock<std::mutex> lock(sReportMutex);
    // The report comes on another thread some time after the set call, so the test waits for it
    // before it compares.
    ASSERT_TRUE(sReportChanged.wait_for(lock, std::chrono::seconds(10), [] { return !sReports.empty(); }));
    EXPECT_EQ(sReports, std::vector<unsigned long long>{4096});
  }
  bridge.reset();
  Release();
  Call(kQXMemoryBalancerGetMemoryToUseForOtherApplications, &value);
  // After the session the getter writes 0 again, not the 4096 stored before.
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(memorybalancer::MemoryBalancer::LiveCount(), 0);
}

// A host that ends its session from inside the balancer's report.
struct ReentrantRelease {
  std::mutex m;
  std::condition_variable changed;
  bool done = false;
  bool callReturned = false;  // the host's set call is over, with its own reference
  // A balancer count is never negative, so -1 shows that the callback did not get as far as its
  // release.
  int liveAfterRelease = -1;
};
// The callback has no context argument and finds the state through this pointer, which must be set
// before the balancer can report.
ReentrantRelease* sReentrant = nullptr;
void ReleaseFromReportProc(unsigned long long) {
  {
    // The report comes on the link thread; wait until the row that caused it
    // has returned, so that the report thread holds the last reference.
    std::unique_lock<std::mutex> lock(sReentrant->m);
    sReentrant->changed.wait_for(lock, std::chrono::seconds(10), [] { return sReentrant->callReturned; });
  }
  Vistarix::VistaroFunctionImpl(kQXShutDownVistaro, nullptr, nullptr, nullptr, nullptr, nullptr);
  std::lock_guard<std::mutex> lock(sReentrant->m);
  // Counted on the report thread directly after the release, so the balancer must have ended by
  // the time that call returns, not when the report is over.
  sReentrant->liveAfterRelease = memorybalancer::MemoryBalancer::LiveCount();
  sReentrant->done = true;
  sReentrant->changed.notify_all();
}

TEST_F(MemoryBalancerRows, TheLastReleaseFromAReportEndsTheBalancer) {
  ReentrantRelease state;
  sReentrant = &state;
  Start(&mInfo, nullptr);
  Call(kQXInitMemoryBalancer, const_cast<char*>("engine"), reinterpret_cast<void*>(&ReleaseFromReportProc));
  uint64_t forOthers = 1024;
  // Causes the report. The callback then waits for callReturned, which is set below once this call
  // is over.
  Call(kQXMemoryBalancerSetMemoryToUseForOtherApplications, &forOthers);
  {
    std::lock_guard<std::mutex> lock(state.m);
    state.callReturned = true;
  }
  state.changed.notify_all();
  {
    std::unique_lock<std::mutex> lock(state.m);
    // The state lives on this stack, so the test may not leave before the callback is done with
    // it.
    ASSERT_TRUE(state.changed.wait_for(lock, std::chrono::seconds(10), [&] { return state.done; }));
  }
  // The report thread held the bridge during the release; the balancer
  // ended all the same, on that thread.
  EXPECT_EQ(state.liveAfterRelease, 0);
  // The test makes no release of its own, because the one in the callback already dropped the only
  // reference.
  EXPECT_FALSE(Session::Current());
  sReentrant = nullptr;
}

}  // namespace
