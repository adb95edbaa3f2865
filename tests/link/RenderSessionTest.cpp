// Render sessions through the C interface against the scripted encoder.
#include <filesystem>
#include <fstream>

#include "RenderSessionTestSupport.h"
#include "api/VistaroDispatchRows.h"
#include "link/OffscreenSequenceRenderer.h"
#include "media/KroffVideoFrame.h"
#include "media/QXClip.h"
#include "model/QXSequence.h"
#include "tovcore/UTF.h"

using corvane::testcontrol::EncoderScript;
using corvane::testcontrol::Outcome;
using tovcore::utility::Guid;
using Vistarix::RenderSession;

namespace {

// The second preset of the scripted encoder's H.264 format, and one it does not offer.
_QXGUID Preset(uint16_t n) {
  // n goes into data3 and the other bytes are fixed, with those not set here left at zero, so two
  // presets differ in that field alone. The tests use 2 for the offered preset and 9 for the one
  // that is not.
  _QXGUID g{};
  g.data1 = 0x50524553u;
  g.data2 = 1;
  g.data3 = n;
  return g;
}

// Gives a GUID the text form that the encoder's log uses in its "preset" entries, so expected
// settings can be put together as strings.
std::string GuidText(const _QXGUID& g) { return Vistarix::ConvertGUID(g).ToUTF8String(); }

class RenderSessions : public RenderSessionFixture {
 protected:
  // Parameters that lead to a running job with the scripted encoder; tests then spoil or change
  // one part. Those that need two sessions under one GUID copy source.id from one set to the
  // other.
  ExportParams Params() {
    ExportParams p;
    p.record.encoderFormat = FirstFormat();
    p.record.preset = Preset(2);
    return p;
  }
  // Returned by value: a log kept in a variable is a snapshot, and later events need a new call.
  corvane::testcontrol::EncoderLog Log() { return corvane::testcontrol::GetEncoderLog(); }
};

TEST_F(RenderSessions, CreateRunProgressFinishAndFree) {
  ExportHost host;
  ExportParams params = Params();
  // The script is set before the run because the whole job plays out during Run; the log and the
  // host are checked right after it, without a Settle.
  Script().encoderJob.progress = {0.1, 0.5, 1.0};
  Script().encoderJob.end = EncoderScript::kFinish;
  void* handle = Create(params, host);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(host.CreatedStatuses(), std::vector<int32_t>{0});
  // The handle points at a binding header. Its owner is the registered holder and its dispatcher
  // is the engine's entry function, which ties a host's handle back to the session.
  EXPECT_EQ(static_cast<BindingHeader*>(handle)->owner, Vistarix::FindRenderSessionHolder(handle).get());
  EXPECT_EQ(static_cast<BindingHeader*>(handle)->dispatcher, reinterpret_cast<void*>(&Vistarix::VistaroFunctionImpl));
  RenderSession::Ptr session = RenderSession::Get(params.Guid());
  ASSERT_TRUE(session);
  // One session can be looked up in two ways, by its source's GUID and by its project file.
  EXPECT_EQ(RenderSession::Get(tovcore::filesupport::File(params.projectFile)), session);
  EXPECT_EQ(session->GetSourceInfo().mName, u"Holiday slideshow");
  EXPECT_EQ(session->GetSourceInfo().mParentProjectFile.GetFullPath(), params.projectFile);
  EXPECT_EQ(session->GetSourceInfo().mID, params.Guid());
  EXPECT_FALSE(session->GetSourceInfo().mHasAudio);

  Run(handle);
  const auto log = Log();
  ASSERT_EQ(log.groups.size(), 1u);
  EXPECT_EQ(log.groups[0].project, params.projectFile);
  EXPECT_TRUE(log.groups[0].withSource);  // a project name asks with the description
  EXPECT_EQ(log.groups[0].source.mID, params.Guid());
  EXPECT_EQ(log.groups[0].host, 4);  // "Solvane"
  ASSERT_EQ(log.items.size(), 1u);
  EXPECT_EQ(log.items[0].type.mFirstCode, 0x61766331u);  // the format's own codes, in their places
  EXPECT_EQ(log.items[0].type.mSecondCode, 0x6D703420u);
  EXPECT_EQ(log.items[0].output, params.outputFile);
  EXPECT_EQ(log.items[0].settings, (std::vector<std::string>{"preset " + GuidText(Preset(2)), "option 7"}));
  EXPECT_EQ(log.starts, 1);
  EXPECT_EQ(session->GetEncoderItemID(), log.items[0].id);
  // The item's ID is what the encoder's reports carry, so this lookup is the way back from a
  // report to the session.
  EXPECT_EQ(RenderSession::GetWithEncoderItemID(log.items[0].id), session);
  // Progress reaches the host as the encoder reports it, as float.
  EXPECT_EQ(host.ProgressSeen(), (std::vector<float>{0.1f, 0.5f, 1.0f}));
  EXPECT_EQ(host.FinishedCount(), 1);
  EXPECT_TRUE(host.Statuses().empty());
  // The encoder's reports reach the host on the link's threads.
  for (const std::string& name : host.ReportThreads()) EXPECT_EQ(name.rfind("Corvane link", 0), 0u) << name;

  // Freeing: the handle goes at once, the registry entry with the posted delete.
  const size_t holders = Vistarix::RenderSessionHolderCount();
  Free(handle);
  EXPECT_EQ(Vistarix::RenderSessionHolderCount(), holders - 1);
  // The local pointer still holds the session, so this empty lookup shows that it was
  // unregistered, not merely destroyed, and IsOpen can still be asked.
  EXPECT_FALSE(RenderSession::Get(params.Guid()));
  EXPECT_FALSE(session->IsOpen());
  // A freed handle is refused by every row.
  for (uint32_t sel : {kQXRunRenderSession, kQXCancelRenderSession, kQXFreeRenderSession})
    EXPECT_EQ(Row(sel, handle), 0u);
  // Gives anything the refused rows might have posted a chance to run, so the unchanged start
  // count means that nothing reached the encoder.
  Settle();
  EXPECT_EQ(Log().starts, 1);
}

// Each row breaks one stage of the job: asking for the group, asking for the item, applying the
// settings, starting, or the reports afterwards. The host must hear one status for it, 4 in the
// two rows where contact with the encoder is lost and 20 in the others.
TEST_F(RenderSessions, FailureTable) {
  struct Row {
    const char* what;
    // Takes both the script and the parameters, since the first row spoils what the host asks for
    // and the others what the encoder does.
    std::function<void(corvane::testcontrol::Script&, ExportParams&)> set;
    std::vector<uint32_t> expected;
  } rows[] = {
      {"format not among the encoder's", [](auto&, ExportParams& p) { p.record.encoderFormat.data1 ^= 1; }, {20}},
      {"link error requesting the group", [](auto& s, auto&) { s.encoderJob.group = Outcome::kThrow; }, {20}},
      {"group answered offline", [](auto& s, auto&) { s.encoderJob.group = Outcome::kOffline; }, {20}},
      {"group answered without a group", [](auto& s, auto&) { s.encoderJob.group = Outcome::kOnlineEmpty; }, {20}},
      {"item answered offline", [](auto& s, auto&) { s.encoderJob.item = Outcome::kOffline; }, {20}},
      {"item answered without an item", [](auto& s, auto&) { s.encoderJob.item = Outcome::kOnlineEmpty; }, {20}},
      {"error report other than 9102",
       [](auto& s, auto&) {
         // An error code other than 9102 is final by itself: it becomes 20 without a look at the
         // item's state.
         s.encoderJob.end = EncoderScript::kError;
         s.encoderJob.errorCode = 17;
       },
       {20}},
      {"item settings refused", [](auto& s, auto&) { s.encoderJob.settingThrows = true; }, {20}},
      {"start refused", [](auto& s, auto&) { s.encoderJob.startThrows = true; }, {20}},
      {"an exception that is no link error", [](auto& s, auto&) { s.encoderJob.groupCallThrowsOther = true; }, {20}},
      {"9102, state query offline",
       [](auto& s, auto&) {
         // After 9102 the session asks for the item's state. Here that query finds the encoder
         // offline, so the host hears 4 instead of a status drawn from the state.
         s.encoderJob.end = EncoderScript::kError;
         s.encoderJob.errorCode = 9102;
         s.encoderJob.stateQuery = Outcome::kOffline;
       },
       {4}},
      {"the encoder vanishes mid-job",
       [](auto& s, auto&) {
         // One progress report comes first, so the encoder is lost after the job has started and
         // not while it is being set up.
         s.encoderJob.progress = {0.5};
         s.encoderJob.vanish = true;
       },
       {4}},
  };
  for (const Row& r : rows) {
    // Clears the previous row's failure from the script, which would otherwise break this row too.
    // The link kind has to be chosen again afterwards.
    corvane::testcontrol::Reset();
    Script().encoderLink = corvane::EncoderLinkKind::kScripted;
    ExportHost host;
    ExportParams params = Params();
    // Runs before Create and Run, so that both the session and the job see the row's change.
    r.set(Script(), params);
    void* handle = Create(params, host);
    ASSERT_NE(handle, nullptr) << r.what;
    Run(handle);
    // The whole list is compared, so a failure that was reported twice would fail the row as well.
    EXPECT_EQ(host.Statuses(), r.expected) << r.what;
    // A status names its session by GUID, which lets a host with several exports tell whose it is.
    for (const auto& s : host.StatusRecords()) EXPECT_EQ(Vistarix::ConvertGUID(s.session), params.Guid()) << r.what;
    Free(handle);
  }
}

TEST_F(RenderSessions, ItemStatesOf9102) {
  // The item's state after error 9102 decides what the host hears.
  const struct {
    // States 1, 2 and 6 have a status of their own, 7 gives the same 20 as a plain failure, and 3
    // and 0 leave the host without any status.
    int state;
    std::vector<uint32_t> expected;
  } rows[] = {{1, {22}}, {2, {23}}, {6, {24}}, {7, {20}}, {3, {}}, {0, {}}};
  for (const auto& r : rows) {
    Script().encoderJob.end = EncoderScript::kError;
    Script().encoderJob.errorCode = corvane::kEncoderError_ItemStopped;
    // The one script value that differs between rows, which is why this loop needs no reset.
    Script().encoderJob.itemState = r.state;
    ExportHost host;
    ExportParams params = Params();
    void* handle = Create(params, host);
    Run(handle);
    EXPECT_EQ(host.Statuses(), r.expected) << "state " << r.state;
    for (const std::string& name : host.ReportThreads()) EXPECT_EQ(name.rfind("Corvane link", 0), 0u) << name;
    Free(handle);
  }
}

TEST_F(RenderSessions, NoEncoderLinkReportsAtOnce) {
  // The fixture has already started an engine session with an encoder link, so that one is
  // released before a plain one is started.
  Release();
  corvane::testcontrol::Reset();
  Script().encoderLink = corvane::EncoderLinkKind::kScripted;
  Start(&mInfo, &mSession);  // no format request: no encoder link
  Settle();
  ExportHost host;
  ExportParams params = Params();
  void* handle = Create(params, host);
  // With no link to wait for, the run itself ends in the report; no request is made that could be
  // answered later.
  Run(handle);
  EXPECT_EQ(host.Statuses(), std::vector<uint32_t>{20});
  // The log was reset above, so its empty list shows that the failure came before any group was
  // asked for.
  EXPECT_TRUE(Log().groups.empty());
}

TEST_F(RenderSessions, PresetAndRangeChoices) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vx-presets-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string presetFile = (dir / "mine.vxpreset").string();
  // The unnamed stream is closed at the end of this statement, so the file is complete on disk
  // before a session looks for it.
  std::ofstream(presetFile) << "codec = h264\n";
  const std::string absent = (dir / "absent.vxpreset").string();
  const std::string preset2 = "preset " + GuidText(Preset(2));
  // A row's settings are the full list of calls the item gets, in order: the preset, then the
  // range, then the option. A choice that falls away leaves no entry, and the option is there in
  // every row.
  const struct {
    const char* what;
    std::string presetFile;
    uint16_t preset;
    bool useRange;
    // Times are a value over a scale, compared as fractions: {5, 1} and {10, 2} are both 5, so
    // that range is empty and is not sent. {2, 4} reaches the encoder reduced to 1/2.
    _QXTime64 in, out;
    std::vector<std::string> settings;
  } rows[] = {
      {"preset by GUID, no range", "", 2, false, {1, 1}, {5, 1}, {preset2, "option 7"}},
      {"a preset file on disk wins", presetFile, 2, false, {1, 1}, {5, 1}, {"presetfile " + presetFile, "option 7"}},
      {"a preset file missing: by GUID", absent, 2, false, {1, 1}, {5, 1}, {preset2, "option 7"}},
      {"a preset not offered: none set", "", 9, false, {1, 1}, {5, 1}, {"option 7"}},
      {"range in < out", "", 2, true, {2, 4}, {5, 1}, {preset2, "range 2 1/2 5/1", "option 7"}},
      {"range in = out: none", "", 2, true, {5, 1}, {10, 2}, {preset2, "option 7"}},
      {"range in > out: none", "", 2, true, {6, 1}, {5, 1}, {preset2, "option 7"}},
  };
  for (const auto& r : rows) {
    // Empties the log as well, so each row finds its own item at index 0.
    corvane::testcontrol::Reset();
    Script().encoderLink = corvane::EncoderLinkKind::kScripted;
    ExportHost host;
    ExportParams params = Params();
    params.presetFile = tovcore::UTF8to16(r.presetFile);
    params.record.preset = Preset(r.preset);
    // The first four rows have a usable range, 1 to 5, with this switch off; that no range entry
    // shows up proves that the switch decides, not the points.
    params.record.useRange = r.useRange;
    params.record.source.workInPoint = r.in;
    params.record.source.workOutPoint = r.out;
    void* handle = Create(params, host);
    Run(handle);
    const auto log = Log();
    ASSERT_EQ(log.items.size(), 1u) << r.what;
    EXPECT_EQ(log.items[0].settings, r.settings) << r.what;
    EXPECT_EQ(log.starts, 1) << r.what;  // encoding starts in every case
    EXPECT_TRUE(host.Statuses().empty()) << r.what;
    Free(handle);
  }
  std::filesystem::remove_all(dir);
}

TEST_F(RenderSessions, EmptyProjectAndDisplayNamesUseTheProjectFilesTitle) {
  ExportHost host;
  ExportParams params = Params();
  // Both names are cleared, so the session has to take them from the project file: "Holiday", its
  // name without folder and extension.
  params.projectName.clear();
  params.displayName.clear();
  void* handle = Create(params, host);
  RenderSession::Ptr session = RenderSession::Get(params.Guid());
  ASSERT_TRUE(session);
  EXPECT_EQ(session->GetProjectName(), u"Holiday");
  EXPECT_EQ(session->GetSourceInfo().mName, u"Holiday");
  Run(handle);
  ASSERT_EQ(Log().groups.size(), 1u);
  // Although the title fills in for the project name, the group is asked for without the source
  // description. The name the host gave decides this, not the one the session ends up with.
  EXPECT_FALSE(Log().groups[0].withSource);
}

TEST_F(RenderSessions, CancelWithAndWithoutAnItem) {
  // With an item: the encoder is told; the session reports nothing more.
  {
    ExportHost host;
    ExportParams params = Params();
    // Keeps the job from playing out at the start; otherwise it could be over before there is
    // anything to cancel.
    Script().encoderJob.runJobsOnStart = false;
    void* handle = Create(params, host);
    Run(handle);
    const Guid item = Log().items.at(0).id;
    Cancel(handle);
    // Comparing the whole list also shows that one Cancel sends one request.
    EXPECT_EQ(Log().cancels, std::vector<Guid>{item});
    EXPECT_EQ(Log().items[0].state, corvane::kOutputItemState_Cancelled);
    EXPECT_TRUE(host.Statuses().empty());
    Free(handle);
  }
  // Before the item arrived: nothing to cancel yet; the item, when it comes,
  // is cancelled instead of started.
  {
    // Also drops the cancel and the item logged by the block above, so the checks below count from
    // zero.
    corvane::testcontrol::Reset();
    Script().encoderLink = corvane::EncoderLinkKind::kScripted;
    // The encoder makes the item and logs it but holds back its answer. That is why the log has
    // one item below while the session has none.
    Script().encoderJob.holdItems = true;
    // The progress and the finish are scripted so that an item started by mistake would be noticed
    // at the host.
    Script().encoderJob.progress = {0.5};
    Script().encoderJob.end = EncoderScript::kFinish;
    ExportHost host;
    ExportParams params = Params();
    void* handle = Create(params, host);
    Run(handle);
    ASSERT_EQ(Log().items.size(), 1u);
    Cancel(handle);
    // The session has no item ID to send yet, so it has to remember the cancel until the answer
    // comes.
    EXPECT_TRUE(Log().cancels.empty());
    corvane::testcontrol::ReleaseHeldOutputItems();
    Settle();
    const auto log = Log();
    EXPECT_EQ(log.cancels, std::vector<Guid>{log.items[0].id});
    // The cancel is checked before the item is configured: neither a setting nor a start reaches
    // it.
    EXPECT_TRUE(log.items[0].settings.empty());
    EXPECT_EQ(log.starts, 0);
    EXPECT_EQ(log.items[0].state, corvane::kOutputItemState_Cancelled);
    EXPECT_TRUE(host.ProgressSeen().empty());
    EXPECT_EQ(host.FinishedCount(), 0);
    Free(handle);
  }
  // Never run: nothing is sent.
  {
    ExportHost host;
    ExportParams params = Params();
    // The block above left a cancel in the log, so the count is compared with its value from
    // before and not with zero.
    const size_t before = Log().cancels.size();
    void* handle = Create(params, host);
    Cancel(handle);
    EXPECT_EQ(Log().cancels.size(), before);
    Free(handle);
  }
}

TEST_F(RenderSessions, AClosedSessionReportsNothing) {
  Script().encoderJob.runJobsOnStart = false;
  ExportHost host;
  ExportParams params = Params();
  void* handle = Create(params, host);
  Run(handle);
  RenderSession::Ptr session = RenderSession::Get(params.Guid());
  // Read while the session is still open, so that the reports below carry the ID of an item it
  // really had.
  const Guid item = session->GetEncoderItemID();
  session->Close();  // as row 48 does before its cancel reaches the encoder
  corvane::EncoderServerPtr server = corvane::testcontrol::LastEncoderServer();
  // Reports are made on the link's thread, as a real encoder's are. The lambda runs later, so it
  // holds its own copies of the server pointer and the ID.
  corvane::LinkThread()->Post([server, item] {
    server->ReportProgress(item, 0.5);
    server->ReportError(item, 17);
    server->ReportError(item, corvane::kEncoderError_ItemStopped);
    server->ReportFinished(item, {});
  });
  // Post returns at once. Without this wait the empty lists below would prove nothing.
  Settle();
  EXPECT_TRUE(host.ProgressSeen().empty());
  EXPECT_TRUE(host.Statuses().empty());
  EXPECT_EQ(host.FinishedCount(), 0);
  // For an open session the item-stopped error leads to a state query. None is made here, so the
  // report was dropped at its arrival and not just kept from the host.
  EXPECT_EQ(Log().stateQueries, 0);
}

// Three sessions exist at once and a report carries nothing but an item ID, so it must reach the
// session that holds that item and no other.
TEST_F(RenderSessions, ReportsFindTheirSessionByItem) {
  Script().encoderJob.runJobsOnStart = false;
  ExportHost idle, a, b;
  ExportParams pIdle = Params(), pa = Params(), pb = Params();
  // The handle is not kept, as the test has no use for it. What matters is a registered session
  // without an item, which a careless match on an empty ID would find.
  Create(pIdle, idle);  // never run: holds no item
  void* ha = Create(pa, a);
  void* hb = Create(pb, b);
  Run(ha);
  Run(hb);
  const Guid itemB = RenderSession::Get(pb.Guid())->GetEncoderItemID();
  corvane::EncoderServerPtr server = corvane::testcontrol::LastEncoderServer();
  corvane::LinkThread()->Post([server, itemB] {
    server->ReportProgress(itemB, 0.25);
    // The zero GUID belongs to no session, not to one without an item.
    server->ReportError(Guid(), 17);
    // An ID that no session holds is dropped quietly.
    server->ReportProgress(Guid::CreateUnique(), 0.75);
  });
  Settle();
  // The exact list shows that b got its own 0.25 and not the stray 0.75.
  EXPECT_EQ(b.ProgressSeen(), std::vector<float>{0.25f});
  EXPECT_TRUE(a.ProgressSeen().empty());
  EXPECT_TRUE(idle.Statuses().empty());
  EXPECT_TRUE(a.Statuses().empty());
}

TEST_F(RenderSessions, FreeingTheOlderOfTwoSessionsWithOneGuidKeepsTheNewer) {
  ExportHost older, newer;
  ExportParams p1 = Params();
  ExportParams p2 = Params();
  // From here on the GUID names two sessions; a lookup by it gives the one created last.
  p2.record.source.id = p1.record.source.id;
  void* h1 = Create(p1, older);
  RenderSession::Ptr first = RenderSession::Get(p1.Guid());
  void* h2 = Create(p2, newer);
  RenderSession::Ptr second = RenderSession::Get(p1.Guid());
  ASSERT_NE(first, second);
  Free(h1);
  // Freeing must remove the session's own entry. Removing whatever is found under the GUID would
  // take away the newer export.
  EXPECT_EQ(RenderSession::Get(p1.Guid()), second);
  Script().encoderJob.progress = {0.5};
  Run(h2);
  // The newer session is still fully usable: its run goes through and its reports find it.
  EXPECT_EQ(newer.ProgressSeen(), std::vector<float>{0.5f});
  Free(h2);
  EXPECT_FALSE(RenderSession::Get(p1.Guid()));
}

TEST_F(RenderSessions, AnItemForAFreedSessionIsCancelledAndAReplacedSessionRunsItsOwn) {
  // Each session's item is held back; meanwhile one session is freed and the
  // other replaced by a newer export of the same document (its GUID). The
  // freed one's item is cancelled; the replaced one is still an export of
  // its own: its item is started and its reports reach its host alone.
  Script().encoderJob.holdItems = true;
  Script().encoderJob.progress = {0.5};
  Script().encoderJob.end = EncoderScript::kFinish;
  ExportHost freed, replaced, newer;
  ExportParams pFreed = Params(), pReplaced = Params(), pNewer = Params();
  // The newer export takes the GUID of the one it replaces, so a lookup by GUID would lead the
  // held item to the wrong session.
  pNewer.record.source.id = pReplaced.record.source.id;
  // Each export needs an output path of its own, because the log's items are told apart by it
  // below. The replaced one keeps the default path.
  pFreed.outputFile = u"/tmp/vx-export-test/Freed.mp4";
  pNewer.outputFile = u"/tmp/vx-export-test/Newer.mp4";
  void* hFreed = Create(pFreed, freed);
  void* hReplaced = Create(pReplaced, replaced);
  Run(hFreed);
  Run(hReplaced);
  // The free and the replacement both happen while the items are held back, so each answer arrives
  // to find its session gone or no longer first under its GUID.
  Free(hFreed);
  void* hNewer = Create(pNewer, newer);
  // Both items exist at the encoder by now, though neither session has heard of its own. The newer
  // export has not been run and adds none.
  ASSERT_EQ(Log().items.size(), 2u);
  corvane::testcontrol::ReleaseHeldOutputItems();
  Settle();
  auto log = Log();
  // Finds an item by its output path, since the order in the log says nothing about whose it is.
  // With no match it gives an empty record, and the expectations then fail without reading past
  // the list.
  const auto itemOf = [&log](const std::u16string& output) {
    for (const auto& i : log.items)
      if (i.output == output) return i;
    return decltype(log.items)::value_type();
  };
  EXPECT_EQ(log.cancels, std::vector<Guid>{itemOf(pFreed.outputFile).id});
  // One start for two items: the replaced session's. The freed one's was cancelled instead.
  EXPECT_EQ(log.starts, 1);
  EXPECT_EQ(itemOf(pFreed.outputFile).state, corvane::kOutputItemState_Cancelled);
  EXPECT_EQ(replaced.ProgressSeen(), std::vector<float>{0.5f});
  EXPECT_EQ(replaced.FinishedCount(), 1);
  EXPECT_FALSE(RenderSession::Get(pNewer.Guid())->HasEncoderItem()) << "the newer export has no item yet";

  // The newer session's own job: its reports are its own.
  Script().encoderJob.holdItems = false;
  // The scripted end is still kFinish, as nothing was reset; a new progress value tells this job's
  // reports from the earlier ones.
  Script().encoderJob.progress = {0.75};
  Run(hNewer);
  log = Log();
  ASSERT_EQ(log.items.size(), 3u);
  EXPECT_EQ(log.items[2].output, pNewer.outputFile);
  EXPECT_EQ(newer.ProgressSeen(), std::vector<float>{0.75f});
  EXPECT_EQ(newer.FinishedCount(), 1);
  // Unchanged by the newer job: reports go by item ID, so sharing a GUID does not mix them.
  EXPECT_EQ(replaced.ProgressSeen(), std::vector<float>{0.5f});
  EXPECT_EQ(replaced.FinishedCount(), 1);
  EXPECT_TRUE(freed.Statuses().empty() && replaced.Statuses().empty() && newer.Statuses().empty());

  // Freeing the newer one finds the older export under the GUID again.
  Free(hNewer);
  // The registry keeps both sessions under the GUID, and the older one comes to the front again
  // once the newer is gone.
  EXPECT_TRUE(RenderSession::Get(pReplaced.Guid()));
  Free(hReplaced);
  EXPECT_FALSE(RenderSession::Get(pReplaced.Guid()));
}

TEST_F(RenderSessions, RefusedCreationsTellTheHost) {
  // A media handle that names no live object, and a source whose time has a
  // zero denominator: the created callback hears status 1 and no handle.
  BindingHeader dead{reinterpret_cast<void*>(&Vistarix::VistaroFunctionImpl), nullptr};
  // The dead header carries the engine's real dispatcher, so a glance at its contents would not
  // give it away; it is refused for want of a live object behind it.
  const struct {
    const char* what;
    std::function<void(ExportParams&)> set;
  } rows[] = {
      {"dead video handle", [&](ExportParams& p) { p.record.videoMedia = &dead; }},
      {"dead audio handle", [&](ExportParams& p) { p.record.audioMedia = &dead; }},
      {"zero denominator",
       [](ExportParams& p) {
         p.record.source.duration = {1, 0};
       }},
  };
  for (const auto& r : rows) {
    ExportHost host;
    ExportParams params = Params();
    r.set(params);
    EXPECT_EQ(Create(params, host), nullptr) << r.what;
    EXPECT_EQ(host.CreatedStatuses(), std::vector<int32_t>{1}) << r.what;
    // A refused creation must leave no entry behind, since the host got no handle with which to
    // free it.
    EXPECT_FALSE(RenderSession::Get(params.Guid())) << r.what;
  }
}

// A clip whose description carries audio.
class AudioClip : public Vistarix::QXClip {
 public:
  AudioClip() : QXClip(nullptr, nullptr) {}
  // Sets just the audio fields and leaves the rest of info as the caller passed it. The sample
  // rate is given as the length of one sample, 1/44100 of a second.
  void GetSourceInfo(QXSourceInfo& info) const override {
    info.hasAudio = 1;
    info.audioChannelLayout.count = 2;
    info.audioChannelLayout.channels[0] = 1;
    info.audioChannelLayout.channels[1] = 2;
    info.audioSampleRate = {1, 44100};
  }
};

// At namespace scope because the resolver is a plain function pointer and cannot capture the clip.
// It is null outside the one test that uses it.
boost::shared_ptr<AudioClip> sTestClip;
// Stands in for the engine's own lookup: it accepts the clip's header address and nothing else.
// The pin is a shared pointer, so the clip stays alive for as long as the result is held.
bool FindTestClip(void* handle, Vistarix::DispatchObject& out) {
  // The null check comes first, since asking for the header needs a clip.
  if (!sTestClip || handle != sTestClip->GetBindingHeader()) return false;
  out.owner = sTestClip.get();
  out.pin = sTestClip;
  return true;
}

TEST_F(RenderSessions, MediaHandlesGiveTheClipAndTheAudio) {
  // The clip stands in the clip-or-sequence registry for this test.
  auto clip = boost::make_shared<AudioClip>();
  sTestClip = clip;
  Vistarix::SetDispatchResolver(Vistarix::DispatchHandle::kClipOrSequence, &FindTestClip);
  ExportHost host;
  ExportParams params = Params();
  // One handle serves as both video and audio, so the session must find its picture and its sound
  // in the same object.
  params.record.videoMedia = clip->GetBindingHeader();
  params.record.audioMedia = clip->GetBindingHeader();
  void* handle = Create(params, host);
  ASSERT_NE(handle, nullptr);
  RenderSession::Ptr session = RenderSession::Get(params.Guid());
  // A clip is not a sequence: it is given by GetClip, the video sequence stays empty, and the
  // audio side is the same object.
  EXPECT_EQ(session->GetClip(), clip);
  EXPECT_FALSE(session->GetVideoSequence());
  EXPECT_EQ(session->GetAudioSequence(), clip.get());
  EXPECT_TRUE(session->GetSourceInfo().mHasAudio);
  EXPECT_EQ(session->GetSourceInfo().mAudioChannelLayout, (std::vector<tovmediatypes::AudioChannelDescription>{1, 2}));
  // One sample of 1/44100 second becomes a number of ticks: the ticks of a second divided by
  // 44100.
  EXPECT_EQ(session->GetSourceInfo().mAudioSampleRate.GetTicks(), tovmediatypes::kTicksPerSecond / 44100);
  // Puts the engine's own resolver back; without it later tests could not resolve a sequence's
  // handle.
  Vistarix::InstallSequenceResolvers();
  sTestClip.reset();
  Free(handle);
  session.reset();
  // The static pointer, the freed session and the local session pointer have all been let go by
  // now, so the one count left is the local clip.
  EXPECT_EQ(clip.use_count(), 1);  // the session let it go
}

// A document opened from memory, once it has been read; its handle.
void* OpenDocument(const std::string& text) {
  Recorder read;
  // The call is given the text's own bytes and their size. Waiting for the answer before returning
  // keeps the caller's string alive while the document is read.
  void* handle = reinterpret_cast<void*>(
      Vistarix::VistaroFunctionImpl(kQXOpenTamuFileFromMemory, nullptr, const_cast<char*>(text.data()),
                                    reinterpret_cast<void*>(uintptr_t(text.size())), &Recorder::Proc, &read));
  // Null stands for a refused call as well as for an answer that did not come, so callers need one
  // check.
  return handle && read.WaitFor(1) ? handle : nullptr;
}

TEST_F(RenderSessions, ASequenceIsRenderedOffscreen) {
  // The bounds matter: the offscreen renderer takes its frame size from them, and the width of 64
  // shows up again in its frame description.
  void* sequence = OpenDocument(R"({"bounds": {"width": 64, "height": 36}})");
  ASSERT_NE(sequence, nullptr);
  ExportHost host;
  ExportParams params = Params();
  params.record.videoMedia = sequence;
  params.record.audioMedia = sequence;
  void* handle = Create(params, host);
  ASSERT_NE(handle, nullptr);
  RenderSession::Ptr session = RenderSession::Get(params.Guid());
  ASSERT_TRUE(session->GetVideoSequence());
  ASSERT_TRUE(session->GetOffscreenRenderer());
  EXPECT_EQ(session->GetOffscreenRenderer()->GetFrameDescription().bounds.right, 64);
  // The session works on the host's own sequence and not on a copy, so its handle is the one
  // passed in.
  EXPECT_EQ(session->GetVideoSequence()->GetBindingHeader(), sequence);
  EXPECT_FALSE(session->GetClip());
  EXPECT_EQ(session->GetAudioSequence(), session->GetVideoSequence().get());
  // The session holds the sequence, so closing the host's handle leaves it usable for the export.
  EXPECT_EQ(Row(kQXFreeSequence, sequence), 0u);
  EXPECT_TRUE(session->GetVideoSequence());
  // A closed handle is refused for a new export.
  ExportHost late;
  ExportParams again = Params();
  // The sequence object is still alive through the first session, yet its handle is refused: being
  // open decides, not being alive.
  again.record.videoMedia = sequence;
  EXPECT_EQ(Create(again, late), nullptr);
  EXPECT_EQ(late.CreatedStatuses(), std::vector<int32_t>{1});

  // A sequence without a frame size has no frames to export.
  void* sizeless = OpenDocument("{}");
  // Opening a document without bounds succeeds; the refusal comes later, when an export is made of
  // it.
  ASSERT_NE(sizeless, nullptr);
  ExportHost refused;
  ExportParams none = Params();
  none.record.videoMedia = sizeless;
  EXPECT_EQ(Create(none, refused), nullptr);
  EXPECT_EQ(refused.CreatedStatuses(), std::vector<int32_t>{1});
  EXPECT_FALSE(RenderSession::Get(none.Guid()));
  // A refused export does not take the sequence over, so the host still has its handle to close.
  EXPECT_EQ(Row(kQXFreeSequence, sizeless), 0u);
}

TEST_F(RenderSessions, APublishedFrameBelongsToTheEngine) {
  ExportHost host;
  ExportParams params = Params();
  void* handle = Create(params, host);
  // Starts at zero, and the fields that describe a 16 by 8 frame with square pixels are then
  // filled in.
  QXVideoFrameInfo info{};
  info.pixelProperties.bits7to9 = 3;
  info.bounds = {0, 0, 16, 8};
  info.pixelAspectNumerator = info.pixelAspectDenominator = 1;
  void* frame = reinterpret_cast<void*>(Row(kQXMakeVideoFrame, nullptr, &info));
  ASSERT_NE(frame, nullptr);
  // Counted after the frame was made, so publishing must bring the number down by one.
  const size_t frames = Vistarix::VideoFrame::HostFrameCount();
  QXPublishFrameParams publish{frame, {}};
  QXStatusEnum status = kQXSuccess;
  // From this call on the engine owns the frame, and the host must neither use nor free its
  // handle.
  EXPECT_EQ(Row(kQXPublishRenderedFrame, handle, &publish, &status), 0u);
  // At once, before the posted answer runs: the host's handle is gone.
  EXPECT_EQ(Vistarix::VideoFrame::HostFrameCount(), frames - 1);
  EXPECT_FALSE(Vistarix::VideoFrame::FindHostFrame(frame));
  EXPECT_EQ(Row(kQXFreeVideoFrame, frame), 0u);  // refused: no double free
  // Lets the answer that the publish posted run before the host and the other locals go.
  Settle();
}

TEST_F(RenderSessions, RowsWithoutASessionOrArgumentsPostNothing) {
  ExportHost host;
  ExportParams params = Params();
  void* handle = Create(params, host);
  // Null parameters of 45 and 49.
  QXRenderSessionCallbacks callbacks = host.Callbacks();
  // Without parameters there is no GUID to report, but the callbacks are there, so the host is
  // told with status 1. The next call has no callbacks and leaves nobody to tell.
  EXPECT_EQ(Row(kQXNewRenderSession, nullptr, nullptr, &callbacks, &host), 0u);
  EXPECT_EQ(Row(kQXNewRenderSession, nullptr, &params.Record(), nullptr, &host), 0u);
  EXPECT_EQ(Row(kQXPublishRenderedFrame, handle, nullptr, nullptr), 0u);
  // A time with a zero denominator names no frame, so the row returns without posting anything.
  _QXTime64 zero{1, 0};
  EXPECT_EQ(Row(kQXGetFrameDataForTest, handle, &zero), 0u);
  Settle();
  // The one 0 comes from the valid creation at the top; neither of the bad calls reached the
  // created callback.
  EXPECT_EQ(host.CreatedStatuses(), std::vector<int32_t>{0});
  EXPECT_EQ(host.Statuses(), std::vector<uint32_t>{1});  // the one without parameters
  // Without an engine session: 45 tells its status callback, the others do nothing.
  Release();
  // A fresh host, so that what it hears can only come from calls made after the release.
  ExportHost late;
  ExportParams later = Params();
  callbacks = late.Callbacks();
  EXPECT_EQ(Row(kQXNewRenderSession, nullptr, &later.Record(), &callbacks, &late), 0u);
  ASSERT_EQ(late.StatusRecords().size(), 1u);
  EXPECT_EQ(late.StatusRecords()[0].status, 1u);
  // The parameters were given this time, so the status carries their GUID and the host can tell
  // which export was refused.
  EXPECT_EQ(Vistarix::ConvertGUID(late.StatusRecords()[0].session), later.Guid());
  EXPECT_EQ(Row(kQXRunRenderSession, handle), 0u);
  EXPECT_EQ(Row(kQXCancelRenderSession, handle), 0u);
  // The refusal comes through the status callback alone; the created callback stays silent.
  EXPECT_TRUE(late.CreatedStatuses().empty());
  // Freeing without an engine session still unregisters the session.
  Free(handle);
  EXPECT_FALSE(RenderSession::Get(params.Guid()));
}

}  // namespace

namespace {

// The same exports against the encoder program's control side.
class RenderSessionsWithTheEncoderProgram : public RenderSessions {
 protected:
  // Calls the base of the scripted fixture directly, because the link kind must be set before the
  // engine starts and looks for an encoder.
  void SetUp() override {
    SessionFixture::SetUp();
    Script().encoderLink = corvane::EncoderLinkKind::kHelper;
    StartWithEncoder();
    // Waits for the answer to the format request, which the tests need before they can choose a
    // format.
    mFormats.WaitFor(1);  // the program starts on a thread of the link
    Settle();
    mDir = std::filesystem::temp_directory_path() / ("vx-export-" + std::to_string(::getpid()));
    std::filesystem::create_directories(mDir);
  }
  // The engine goes first and the directory after it, so a job that is still winding down does not
  // lose its output folder.
  void TearDown() override {
    RenderSessions::TearDown();
    std::filesystem::remove_all(mDir);
  }
  std::filesystem::path mDir;
};

TEST_F(RenderSessionsWithTheEncoderProgram, WithoutAHostLinkServerTheItemStopsWithItsSourceUnavailable) {
  // Asserted, since FirstFormat below has nothing to give if the program did not answer.
  ASSERT_EQ(mFormats.Statuses(), std::vector<uint32_t>{18});
  ExportHost host;
  ExportParams params;
  params.record.encoderFormat = FirstFormat();  // "H.264 MP4"
  // The scripted encoder's presets are not used here; this is the text of a preset GUID, 36
  // characters long, parsed straight into the host's record.
  ASSERT_TRUE(Guid::Parse("3B6E1A52-7C04-4F6B-9D21-5A0E8C1F1080", 36, reinterpret_cast<Guid*>(&params.record.preset)));
  params.outputFile = tovcore::UTF8to16((mDir / "Holiday.mp4").string());
  params.record.useRange = 1;
  void* handle = Create(params, host);
  ASSERT_NE(handle, nullptr);
  // The program answers from a process of its own, so this can return before the outcome is known.
  // The checks below therefore wait for a status instead of reading the list at once.
  Run(handle);
  // The host information names no link server, so the engine serves no
  // source for the program to pull: its item stops with its source
  // unavailable, which the host hears as 24; nothing is written.
  EXPECT_EQ(host.WaitStatuses(1), std::vector<uint32_t>{24});
  EXPECT_FALSE(std::filesystem::exists(mDir / "Holiday.mp4"));
  // The item has already stopped by itself; a late cancel and then the free must still go through.
  Cancel(handle);
  Free(handle);

  // An output file the program will not write: the item is refused (20).
  ExportHost refused;
  ExportParams elsewhere = params;
  // The parameters are a copy, so one bit of the GUID is flipped to give the second export an
  // identity of its own.
  elsewhere.record.source.id.data1 ^= 1;
  elsewhere.outputFile = u"relative/Holiday.mp4";
  void* second = Create(elsewhere, refused);
  Run(second);
  EXPECT_EQ(refused.WaitStatuses(1), std::vector<uint32_t>{20});
}

}  // namespace
