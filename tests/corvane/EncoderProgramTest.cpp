// The encoder program through the encoder link: started from the bundle,
// reached on loopback with its token, its formats and presets, groups,
// output items and their settings, start, state, cancel and reports, and
// the program's loss. Also the preset files it reads.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "LinkTestSupport.h"
#include "MediaProbe.h"
#include "StandInEngine.h"
#include "corvane/EncoderLink.h"
#include "encoder/EncoderPresets.h"
#include "encoder/EncoderService.h"
#include "support/MediaFixtures.h"
#include "tovcore/UTF.h"

namespace fs = std::filesystem;
using corvane::testcontrol::GetScript;
using tovcore::utility::Guid;

namespace {

// The codes are used in pairs of codec and container: kAVC1 goes with kMP4 and kVP09 with kWEBM.
// The tests also mix them on purpose to have a format refused.
constexpr uint32_t kAVC1 = 0x61766331u, kMP4 = 0x6D703420u, kVP09 = 0x76703039u, kWEBM = 0x7765626Du;

// 36 is the length of the text form, 32 hex digits and 4 hyphens.
Guid GuidOf(const char* text) {
  Guid g;
  EXPECT_TRUE(Guid::Parse(text, 36, &g));
  return g;
}
// Ids of two built-in presets that belong to different formats. They differ in a single digit, so
// take care when copying one.
const Guid k1080 = GuidOf("3B6E1A52-7C04-4F6B-9D21-5A0E8C1F1080");
const Guid kVP91080 = GuidOf("3B6E1A52-7C04-4F6B-9D21-5A0E8C2F1080");

// What the encoder reported, on the link's threads.
struct Reports {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<Guid, int>> errors;
  // Adds under the lock and then wakes the waiting test, so a report that comes just before the
  // wait starts is not missed.
  void Error(const Guid& item, int code) {
    std::lock_guard<std::mutex> lock(mutex);
    errors.emplace_back(item, code);
    changed.notify_all();
  }
  // Waits (bounded, for another process's report) for `n` errors.
  std::vector<std::pair<Guid, int>> WaitErrors(size_t n) {
    // Returns at once when `n` errors are already there. After a timeout it returns the shorter
    // list, so callers check the size before they read an element.
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return errors.size() >= n; });
    return errors;
  }
};

// Gives each test its own folder and a freshly reset script. The helpers below turn the link's
// callbacks into calls that wait for the answer, so a test reads as a sequence of steps.
class EncoderProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    corvane::testcontrol::Reset();
    // Has to follow the reset and come before the first Link, which reads the choice when it
    // connects.
    GetScript().encoderLink = corvane::EncoderLinkKind::kHelper;
    // An earlier test's program may still be on its way out.
    mEarlier = HelperChildren("vistarix-encoder");
    mDir = fs::temp_directory_path() / ("vx-encoder-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again, so a folder of the same name may be left from an earlier run.
    // Its files would upset the tests that list the folder.
    fs::remove_all(mDir);
    fs::create_directories(mDir);
  }
  void TearDown() override {
    corvane::testcontrol::Reset();
    fs::remove_all(mDir);
  }

  // Waits for the connection and returns the server, or null both when no answer comes and when
  // the status is anything but OK. Tests therefore assert the pointer before they use it.
  corvane::EncoderServerPtr Link() {
    Answer<std::pair<corvane::ConnectionStatus, corvane::EncoderServerPtr>> linked;
    corvane::ZULServer().CreateLink(
        [&](corvane::ConnectionStatus s, corvane::EncoderServerPtr server) {
          linked.Set({s, server});
        },
        corvane::kServerConnection_Headless, u"");
    auto answer = linked.Wait();
    if (!answer || answer->first != corvane::kConnectionStatus_OK) return nullptr;
    return answer->second;
  }
  // With a source the group is made for it, without one it is a plain group. A refusal shows only
  // as a null pointer.
  corvane::EncoderGroupPtr Group(const corvane::EncoderServerPtr& server, const corvane::SourceInfo* source) {
    Answer<corvane::EncoderGroupPtr> group;
    // The status is dropped, so the pointer alone tells success from failure.
    auto done = [&](corvane::ConnectionStatus, corvane::EncoderGroupPtr g) { group.Set(g); };
    if (source) {
      server->CreateEncoderGroupForSource(done, tovcore::filesupport::File(u"/projects/Holiday.vxproj"), *source, 4);
    } else {
      server->CreateEncoderGroup(done, tovcore::filesupport::File(u"/projects/Holiday.vxproj"), 4);
    }
    auto g = group.Wait();
    return g ? *g : nullptr;
  }
  corvane::EncoderOutputItemPtr Item(const corvane::EncoderGroupPtr& group, uint32_t first, uint32_t second,
                                     const std::u16string& output) {
    Answer<corvane::EncoderOutputItemPtr> item;
    // The call takes the container before the codec, the reverse of this helper's own order.
    // Swapping them would ask for a format that doesn't exist.
    group->CreateOutputItem([&](corvane::ConnectionStatus, corvane::EncoderOutputItemPtr i) { item.Set(i); }, second,
                            first, tovcore::filesupport::File(output));
    auto i = item.Wait();
    return i ? *i : nullptr;
  }
  // Without an answer the result is status -1 and state 0. State 0 is also what an item that has
  // not started reports, so tests compare the status along with the state.
  std::pair<corvane::ConnectionStatus, unsigned> State(const corvane::EncoderServerPtr& server, const Guid& item) {
    Answer<std::pair<corvane::ConnectionStatus, unsigned>> state;
    server->QueryOutputItemState(item, [&](corvane::ConnectionStatus s, unsigned st) { state.Set({s, st}); });
    auto s = state.Wait();
    return s ? *s : std::make_pair(corvane::ConnectionStatus(-1), 0u);
  }
  // Only builds the path and creates nothing, so a test can also name files in folders that don't
  // exist.
  std::u16string Output(const char* name) { return tovcore::UTF8to16((mDir / name).string()); }
  // Kills the encoder programs this test started; how many.
  int KillOwnPrograms() {
    // SIGKILL cannot be caught, so the program gets no chance to tidy up. Programs of earlier
    // tests are passed over, which lets callers insist on a count of exactly one.
    int killed = 0;
    for (const pid_t pid : HelperChildren("vistarix-encoder")) {
      if (std::find(mEarlier.begin(), mEarlier.end(), pid) != mEarlier.end()) continue;
      ::kill(pid, SIGKILL);
      ++killed;
    }
    return killed;
  }

  // Hands the corvane layer the stand-in engine's link server, as the
  // engine's own server does when it listens; its port.
  static uint16_t HandOver(const vxtest::StandInEngine& engine) {
    const std::string endpoint = engine.Endpoint();
    // The endpoint reads host:port, and the digits after the colon are the port: "host:5000" gives
    // 5000. Callers keep it, because withdrawing the server takes the same port.
    const uint16_t port = uint16_t(std::stoi(endpoint.substr(endpoint.find(':') + 1)));
    corvane::SetEngineLinkServer("127.0.0.1", port);
    return port;
  }
  // An MP4 item exporting the stand-in engine's source to "out.mp4" with
  // the small preset; null when the program refused a step.
  corvane::EncoderOutputItemPtr SmallExportItem(const corvane::EncoderServerPtr& server,
                                                const vxtest::StandInEngine& engine) {
    // The steps have to run in this order: a group for the source, an item in it, then the item's
    // settings, with the output option last. Only the id of the source is filled in, by which the
    // engine knows it.
    corvane::SourceInfo source;
    source.mID = engine.SourceID();
    corvane::EncoderGroupPtr group = Group(server, &source);
    if (!group) return nullptr;
    corvane::EncoderOutputItemPtr item = Item(group, kAVC1, kMP4, Output("out.mp4"));
    if (!item) return nullptr;
    const std::string preset = (mDir / "small.vxpreset").string();
    // The unnamed stream is destroyed at the end of this statement, which writes out and closes
    // the file before the program is told to read it.
    std::ofstream(preset) << vxencoder::WritePresetText(vxtest::SmallPreset());
    item->SetPresetFile(tovcore::filesupport::File(tovcore::UTF8to16(preset)));
    // The last setting makes the item ready. Without it StartEncoding would pass the item by.
    item->SetOutputOption(0);
    return item;
  }

  fs::path mDir;
  std::vector<pid_t> mEarlier;  // programs of earlier tests still going at the start
};

TEST_F(EncoderProgram, FormatsAndPresets) {
  corvane::EncoderServerPtr server = Link();
  ASSERT_TRUE(server);
  EXPECT_EQ(server->GetVersionNumber(), 7);
  std::map<std::u16string, corvane::EncoderInfo> formats;
  server->GetEncoderInfo(formats);
  ASSERT_EQ(formats.size(), 2u);
  EXPECT_EQ(formats[u"H.264 MP4"].mType, (corvane::EncoderType{kAVC1, kMP4}));
  EXPECT_EQ(formats[u"VP9 WebM"].mType, (corvane::EncoderType{kVP09, kWEBM}));

  // Both requests go out before either answer is awaited, so each needs an Answer of its own.
  Answer<std::pair<int, corvane::PresetMap>> h264, unknown;
  server->RequestPresets([&](int status, corvane::PresetMap p) { h264.Set({status, p}); }, kAVC1, kMP4);
  server->RequestPresets([&](int status, corvane::PresetMap p) { unknown.Set({status, p}); }, kAVC1, kWEBM);
  auto presets = h264.Wait();
  ASSERT_TRUE(presets);
  EXPECT_EQ(presets->first, 0);
  // The map is keyed by id, so the names are gathered in a set to compare them without regard to
  // order.
  std::set<std::u16string> names;
  for (const auto& p : presets->second) names.insert(p.second.mName);
  EXPECT_EQ(names, (std::set<std::u16string>{u"H.264 MP4 2160p30", u"H.264 MP4 1080p30", u"H.264 MP4 720p30"}));
  EXPECT_EQ(presets->second.at(k1080).mName, u"H.264 MP4 1080p30");  // the GUIDs are fixed
  // H.264 in WebM is no format of the program, and the request is answered with status 1 instead
  // of being left open.
  EXPECT_EQ(unknown.Wait()->first, 1);
}

TEST_F(EncoderProgram, GroupItemSettingsStartStateAndCancel) {
  corvane::EncoderServerPtr server = Link();
  ASSERT_TRUE(server);
  Reports reports;
  // Set before anything starts, so that an early error is not lost.
  server->SetErrorHandler([&](const Guid& item, const int& code) { reports.Error(item, code); });
  corvane::SourceInfo source;
  // A new id that no engine knows, and this test hands over no link server, so the later export is
  // bound to fail at its source.
  source.mID = Guid::CreateUnique();
  source.mName = u"Holiday";
  source.mHasVideo = true;
  source.mFrameSize = tovcore::geom::RectT<int>(0, 0, 1920, 1080);
  // The rate is given as ticks per frame, so a thirtieth of a second's ticks means 30 frames per
  // second.
  source.mFrameRate = tovmediatypes::FrameRate(tovmediatypes::kTicksPerSecond / 30);
  source.mDuration = corvane::RationalTime(10);
  source.mWorkOutPoint = corvane::RationalTime(10);
  corvane::EncoderGroupPtr group = Group(server, &source);
  ASSERT_TRUE(group);

  // An output file only where it can be written as named.
  EXPECT_FALSE(Item(group, kAVC1, kMP4, u"relative.mp4"));
  EXPECT_FALSE(Item(group, kAVC1, kMP4, Output("no-such-folder/out.mp4")));
  // The path is that of an existing folder, which no file can replace.
  EXPECT_FALSE(Item(group, kAVC1, kMP4, tovcore::UTF8to16(mDir.string())));
  EXPECT_FALSE(Item(group, kVP09, kMP4, Output("out.mp4")));  // no such format

  // The same group still takes a valid item after the four refusals.
  corvane::EncoderOutputItemPtr item = Item(group, kAVC1, kMP4, Output("out.mp4"));
  ASSERT_TRUE(item);
  corvane::PresetMap presets;
  item->GetPresets(presets);
  EXPECT_EQ(presets.size(), 3u);
  item->SetPreset(k1080);
  // A setting that the program refuses comes back as an exception, not as a status.
  EXPECT_THROW(item->SetPreset(kVP91080), corvane::LinkError);  // another format's
  const std::string good = (mDir / "mine.vxpreset").string(), bad = (mDir / "bad.vxpreset").string();
  // Holds only the keys a preset must have: name and audio keys may be left out. The bad file
  // below lacks the codec, the height and both rates.
  std::ofstream(good) << "container = mp4\nvideo-codec = h264\nwidth = 640\nheight = 360\nframe-rate = 25\n"
                         "video-bit-rate = 1000000\n";
  std::ofstream(bad) << "container = mp4\nwidth = 640\n";
  item->SetPresetFile(tovcore::filesupport::File(tovcore::UTF8to16(good)));
  EXPECT_THROW(item->SetPresetFile(tovcore::filesupport::File(tovcore::UTF8to16(bad))), corvane::LinkError);
  // From half a second to five seconds, inside the ten seconds of the source. The next range ends
  // where it begins, and an empty range is refused.
  item->SetRange(corvane::kEncoderRange_InOut, corvane::RationalTime(1, 2), corvane::RationalTime(5));
  EXPECT_THROW(item->SetRange(corvane::kEncoderRange_InOut, corvane::RationalTime(5), corvane::RationalTime(5)),
               corvane::LinkError);
  item->SetOutputOption(7);
  EXPECT_EQ(State(server, item->GetID()), std::make_pair(corvane::kConnectionStatus_OK, 0u));
  // Another export's item, still being configured (its output option, the
  // last setting, not given yet): a start leaves it waiting.
  corvane::EncoderOutputItemPtr configuring = Item(group, kAVC1, kMP4, Output("other.mp4"));
  ASSERT_TRUE(configuring);

  // No link server to pull the source from: the item stops, and says why.
  server->StartEncoding();
  // The failure is reported from another process, so the test waits for it before it asks for the
  // item's state.
  const auto errors = reports.WaitErrors(1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(State(server, configuring->GetID()), std::make_pair(corvane::kConnectionStatus_OK, 0u));
  // Still accepted, because the start passed this item by. The item that did start refuses its
  // next setting below.
  configuring->SetRange(corvane::kEncoderRange_InOut, corvane::RationalTime(0), corvane::RationalTime(1));
  server->CancelOutputItem(configuring->GetID());
  EXPECT_EQ(errors[0], std::make_pair(item->GetID(), corvane::kEncoderError_ItemStopped));
  // The error code says only that the item stopped, the reason is in the state.
  EXPECT_EQ(State(server, item->GetID()),
            std::make_pair(corvane::kConnectionStatus_OK, unsigned(corvane::kOutputItemState_SourceUnavailable)));
  EXPECT_THROW(item->SetOutputOption(1), corvane::LinkError);  // started
  EXPECT_FALSE(fs::exists(mDir / "out.mp4"));
  std::set<std::string> left;  // no temporary file either
  // The listing includes hidden names, so a forgotten temporary file would show up here. The two
  // preset files are the test's own.
  for (const auto& entry : fs::directory_iterator(mDir)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"mine.vxpreset", "bad.vxpreset"}));

  // A cancel before the start: the item never runs.
  corvane::EncoderGroupPtr plain = Group(server, nullptr);
  ASSERT_TRUE(plain);
  corvane::EncoderOutputItemPtr second = Item(plain, kVP09, kWEBM, Output("out.webm"));
  ASSERT_TRUE(second);
  server->CancelOutputItem(second->GetID());
  server->CancelOutputItem(Guid::CreateUnique());  // unknown: nothing
  // This start must not revive the cancelled item, which keeps its state.
  server->StartEncoding();
  EXPECT_EQ(State(server, second->GetID()),
            std::make_pair(corvane::kConnectionStatus_OK, unsigned(corvane::kOutputItemState_Cancelled)));
  // Returns at once with the first item's error. A count still at one means that the cancel raised
  // no error.
  EXPECT_EQ(reports.WaitErrors(1).size(), 1u);
  // An unknown item answers Offline, the same status as a lost program, so Offline alone doesn't
  // prove that the connection is gone.
  EXPECT_EQ(State(server, Guid::CreateUnique()).first, corvane::kConnectionStatus_Offline);
}

// The engine hands the program its link server with the start: the item's
// job pulls the source from there, reports its progress and the file, and
// the file plays back whole.
TEST_F(EncoderProgram, ExportsTheSourceFromTheLinkServerItIsHanded) {
  vxtest::StandInEngine engine{vxtest::EngineScript()};
  // Comes before the start, since the program learns the address of the link server along with it.
  const uint16_t port = HandOver(engine);
  corvane::EncoderServerPtr server = Link();
  ASSERT_TRUE(server);
  // Guards the three values below, which the handlers write on the link's threads while the test
  // reads them.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::u16string> files;
  bool finished = false;
  double progress = 0;
  server->SetProgressHandler([&](const Guid&, const double& f) {
    std::lock_guard<std::mutex> lock(mutex);
    // Keeps the highest value seen, so the check doesn't depend on which report came last.
    progress = std::max(progress, f);
  });
  server->SetFinishedHandler([&](const Guid&, const std::vector<std::u16string>& f) {
    std::lock_guard<std::mutex> lock(mutex);
    // The files are stored in the same locked step as the flag, so whoever sees `finished` also
    // sees the list.
    files = f;
    finished = true;
    changed.notify_all();
  });
  corvane::EncoderOutputItemPtr item = SmallExportItem(server, engine);
  ASSERT_TRUE(item);
  server->StartEncoding();
  {
    // The inner block gives the lock back before the state is asked for, so a late progress report
    // can't be held up by the test.
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return finished; });
    ASSERT_TRUE(finished);
    EXPECT_EQ(files, std::vector<std::u16string>{Output("out.mp4")});
    EXPECT_GT(progress, 0.0);
  }
  EXPECT_EQ(State(server, item->GetID()),
            std::make_pair(corvane::kConnectionStatus_OK, unsigned(corvane::kOutputItemState_Done)));
  const vxtest::Probe p = vxtest::Read((mDir / "out.mp4").string());
  // No range was set, so the file has to hold the whole source: ten frames and about one second of
  // sound.
  EXPECT_EQ(p.videoFrames, 10);
  EXPECT_NEAR(p.audioSeconds, 1.0, 0.05);
  corvane::WithdrawEngineLinkServer("127.0.0.1", port);
}

// A program killed while it writes cannot remove its temporary file: the
// encoder link does, and the item reports that it stopped.
TEST_F(EncoderProgram, AProgramKilledMidExportLeavesNoPartialFile) {
  vxtest::EngineScript script;
  script.holdFrom = 4;  // the job writes four frames, then waits
  vxtest::StandInEngine engine(script);
  const uint16_t port = HandOver(engine);
  corvane::EncoderServerPtr server = Link();
  ASSERT_TRUE(server);
  Reports reports;
  server->SetErrorHandler([&](const Guid& item, const int& code) { reports.Error(item, code); });
  corvane::EncoderOutputItemPtr item = SmallExportItem(server, engine);
  ASSERT_TRUE(item);
  server->StartEncoding();
  // The frames held are asked for once the temporary file is open.
  ASSERT_EQ(engine.WaitForHeld(1), 1u);
  // Built by the encoder's own function from the output path and the item's id, so the test looks
  // for exactly the file the job writes.
  const fs::path partial = vxencoder::TemporaryOutputPath((mDir / "out.mp4").string(), item->GetID());
  // Without this check the missing file at the end would prove nothing, as it might never have
  // existed.
  EXPECT_TRUE(fs::exists(partial));
  ASSERT_EQ(KillOwnPrograms(), 1);
  // The file checks follow with no further wait, so the link has to remove the partial file before
  // it reports the error.
  const auto errors = reports.WaitErrors(1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], std::make_pair(item->GetID(), corvane::kEncoderError_ItemStopped));
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(mDir / "out.mp4"));
  corvane::WithdrawEngineLinkServer("127.0.0.1", port);
}

TEST_F(EncoderProgram, ALostProgramFailsItsCallsAndTheNextLinkStartsAnother) {
  corvane::EncoderServerPtr server = Link();
  ASSERT_TRUE(server);
  corvane::EncoderGroupPtr group = Group(server, nullptr);
  ASSERT_TRUE(group);
  corvane::EncoderOutputItemPtr item = Item(group, kAVC1, kMP4, Output("out.mp4"));
  ASSERT_TRUE(item);
  ASSERT_EQ(KillOwnPrograms(), 1);
  // Each call fails once the link has seen the connection close.
  EXPECT_EQ(State(server, item->GetID()).first, corvane::kConnectionStatus_Offline);
  EXPECT_THROW(item->SetOutputOption(1), corvane::LinkError);
  EXPECT_THROW(server->StartEncoding(), corvane::LinkError);
  EXPECT_THROW(server->CancelOutputItem(item->GetID()), corvane::LinkError);

  corvane::EncoderServerPtr again = Link();
  ASSERT_TRUE(again);
  // A lost server object is not brought back to life. Its holder has to drop it, with its groups
  // and items, and start again from a new link.
  EXPECT_NE(again, server);
  std::map<std::u16string, corvane::EncoderInfo> formats;
  // A count of two shows that the second program really answers.
  again->GetEncoderInfo(formats);
  EXPECT_EQ(formats.size(), 2u);
}

TEST_F(EncoderProgram, AMissingProgramLinksOffline) {
  // Has to be set before Link, which starts the program by this name. The failed start must end in
  // a null server, not in an endless wait.
  GetScript().encoderProgram = "vistarix-no-such-encoder";
  EXPECT_FALSE(Link());
}

TEST(EncoderPresets, BuiltInsReadBackAndFilesAreChecked) {
  for (const vxencoder::EncoderPreset& p : vxencoder::BuiltInPresets()) {
    vxencoder::EncoderPreset again;
    std::string why;
    ASSERT_TRUE(vxencoder::ParsePresetText(vxencoder::WritePresetText(p), again, why)) << why;
    // Compares the written texts, which covers each key the writer puts out without naming the
    // fields one by one.
    EXPECT_EQ(vxencoder::WritePresetText(again), vxencoder::WritePresetText(p));
  }
  const std::string base =
      "container = mp4\nvideo-codec = h264\nwidth = 1280\nheight = 720\n"
      "video-bit-rate = 5000000\n";
  // A fault in a line is reported with its number, a missing key or a bad combination without one.
  // The literal with \x01 is split in two because a hex escape takes in all hex digits that
  // follow, and "b" is one.
  const struct {
    const char* what;
    std::string text;
    const char* why;  // null: reads
  } rows[] = {
      {"a whole preset with comments", "# mine\n\n" + base + "frame-rate = 30000/1001\n", nullptr},
      {"missing key", base, "frame-rate missing"},
      {"unknown key", base + "frame-rate = 30\nbogus = 1\n", "line 7: unknown key \"bogus\""},
      {"twice", base + "frame-rate = 30\nwidth = 1280\n", "line 7: width given twice"},
      {"odd width", "container = mp4\nvideo-codec = h264\nwidth = 1281\n", "line 3: width"},
      {"rate above 240", base + "frame-rate = 241\n", "line 6: frame-rate"},
      {"zero rate", base + "frame-rate = 0/1\n", "line 6: frame-rate"},
      {"webm with h264",
       "container = webm\nvideo-codec = h264\nwidth = 1280\nheight = 720\n"
       "video-bit-rate = 5000000\nframe-rate = 30\n",
       "webm takes video-codec vp9"},
      {"opus at 44100",
       "container = webm\nvideo-codec = vp9\nwidth = 1280\nheight = 720\n"
       "video-bit-rate = 5000000\nframe-rate = 30\naudio-sample-rate = 44100\n",
       "opus takes audio-sample-rate 48000"},
      {"no equals sign", base + "frame-rate 30\n", "line 6: no \"=\""},
      {"a name that is no UTF-8", "name = \xff\xfe\n" + base + "frame-rate = 30\n", "line 1: name"},
      {"a name with a control character",
       std::string("name = a\x01"
                   "b\n") +
           base + "frame-rate = 30\n",
       "line 1: name"},
      {"too long", std::string(vxencoder::kMaxPresetFileBytes + 1, '#'), "preset text of"},
  };
  for (const auto& r : rows) {
    vxencoder::EncoderPreset p;
    std::string why;
    const bool read = vxencoder::ParsePresetText(r.text, p, why);
    EXPECT_EQ(read, r.why == nullptr) << r.what << ": " << why;
    if (r.why) {
      // The message has to begin with the expected text but may go on after it.
      EXPECT_EQ(why.find(r.why), 0u) << r.what << ": " << why;
    }
  }
  vxencoder::EncoderPreset p;
  std::string why;
  EXPECT_FALSE(vxencoder::ReadPresetFile("/proc", p, why));
  // Here the words may stand anywhere in the message, unlike in the table above.
  EXPECT_NE(why.find("not a regular file"), std::string::npos) << why;
  EXPECT_FALSE(vxencoder::ReadPresetFile("/no/such/file.vxpreset", p, why));
}

TEST(EncoderOutput, AFileIsPutUnderItsNameOnlyWhenItsJobIsDone) {
  const fs::path dir = fs::temp_directory_path() / ("vx-encoder-output-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Reads the whole file. One that can't be opened gives an empty text, which matches neither of
  // the two contents used below.
  auto text = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const Guid item = Guid::CreateUnique();
  // The temporary name is a dot, the stem, the item's id, ".part" and the extension. It stays in
  // the output's own folder and keeps the extension at the end.
  EXPECT_EQ(vxencoder::TemporaryOutputPath("/films/Holiday.mp4", item),
            "/films/.Holiday." + item.ToUTF8String() + ".part.mp4");
  // A name that only begins with a dot has no extension, so all of it is the stem and nothing
  // follows ".part".
  EXPECT_EQ(vxencoder::TemporaryOutputPath("/films/.hidden", item), "/films/..hidden." + item.ToUTF8String() + ".part");
  // A long name stays a name the system takes, cut at a character's start.
  std::string longName;
  // The 240 bytes leave 15 of the 255, less than the id needs, so the stem has to be shortened.
  for (int i = 0; i < 120; ++i) longName += "\xC3\xA9";  // 240 bytes of "é"
  // Drops the 7 characters of "/films/", since the limit applies to the file name alone.
  const std::string cut = vxencoder::TemporaryOutputPath("/films/" + longName + ".mp4", item).substr(7);
  EXPECT_LE(cut.size(), 255u);
  // Half a character would not survive the way to UTF-16 and back, so equal texts show a clean
  // cut.
  EXPECT_EQ(tovcore::UTF16to8(tovcore::UTF8to16(cut)), cut);
  EXPECT_EQ(cut.substr(cut.size() - 9), ".part.mp4");

  // A finished job that was cancelled meanwhile keeps the state Done but puts no file in place. A
  // finished job whose file is missing or can't be moved becomes OutputUnwritable.
  const struct {
    const char* what;
    corvane::OutputItemState state;
    bool keep;        // not cancelled
    bool written;     // the job wrote its temporary file
    bool folderGone;  // the output's folder went during the job
    corvane::OutputItemState expected;
  } rows[] = {
      {"done", corvane::kOutputItemState_Done, true, true, false, corvane::kOutputItemState_Done},
      {"done, cancelled meanwhile", corvane::kOutputItemState_Done, false, true, false, corvane::kOutputItemState_Done},
      {"failed halfway", corvane::kOutputItemState_Failed, true, true, false, corvane::kOutputItemState_Failed},
      {"source unavailable, nothing written", corvane::kOutputItemState_SourceUnavailable, true, false, false,
       corvane::kOutputItemState_SourceUnavailable},
      {"done, nothing written", corvane::kOutputItemState_Done, true, false, false,
       corvane::kOutputItemState_OutputUnwritable},
      {"done, the output's folder gone", corvane::kOutputItemState_Done, true, true, true,
       corvane::kOutputItemState_OutputUnwritable},
  };
  for (const auto& r : rows) {
    const fs::path folder = dir / "out";
    fs::create_directories(folder);
    vxencoder::JobSpec spec;
    spec.item = Guid::CreateUnique();
    spec.outputPath = (folder / "Holiday.mp4").string();
    spec.writePath = vxencoder::TemporaryOutputPath(spec.outputPath, spec.item);
    // The output name is already taken in each row, so every row also shows whether the old file
    // survives.
    std::ofstream(spec.outputPath) << "the user's file";
    if (r.written) std::ofstream(spec.writePath) << "the new film";
    // The folder moves away with both files in it, so neither path of the job leads anywhere
    // afterwards.
    if (r.folderGone) fs::rename(folder, dir / "moved");
    vxencoder::JobOutcome outcome;
    outcome.state = r.state;
    outcome = vxencoder::FinishOutput(spec, outcome, r.keep);

    // All four conditions must hold before the old file is replaced. In every other row the list
    // of files has to be empty.
    const bool replaced = r.state == corvane::kOutputItemState_Done && r.keep && r.written && !r.folderGone;
    EXPECT_EQ(outcome.state, r.expected) << r.what;
    EXPECT_EQ(outcome.files, replaced ? std::vector<std::u16string>{tovcore::UTF8to16(spec.outputPath)}
                                      : std::vector<std::u16string>{})
        << r.what;
    // With the folder gone there is nothing left under the old path to look at.
    if (!r.folderGone) {
      EXPECT_EQ(text(spec.outputPath), replaced ? "the new film" : "the user's file") << r.what;
      EXPECT_FALSE(fs::exists(spec.writePath)) << r.what;
      // One entry is the output itself, so nothing else was left beside it.
      EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << r.what;
    }
    // Removing a path that doesn't exist is no error, so these two lines serve the rows with and
    // without the moved folder, and the next row starts empty.
    fs::remove_all(folder);
    fs::remove_all(dir / "moved");
  }
  fs::remove_all(dir);
}

}  // namespace
