// The clip's transition job: on the scripted link's tone, the fallback of a
// transition every three seconds, the refused second request, recalculation
// without fetching the sound again and every failure answered once; through
// the real media server, the retries of a silent sound (waited for without
// holding a link thread) and each of several quick recalculations answered
// with its own pace.
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "ClipTestPlayer.h"
#include "ClipTestSupport.h"
#include "base/KroffTypes.h"
#include "music/MusicLoops.h"
#include "media/QXTransitionJob.h"
#include "music/TamuTransitions.h"
#include "support/TraceCapture.h"
#include "support/WavFile.h"
#include "tovcore/Threads.h"
#include "tovcore/UTF.h"

namespace fs = std::filesystem;

namespace {

using corvane::testcontrol::Fault;
using corvane::testcontrol::GetCounters;
using corvane::testcontrol::SourceSpec;
using Vistarix::QXClip;

// The records of a status-31 answer.
std::vector<TamuTransitionStruct> Records(const Note& n) {
  std::vector<TamuTransitionStruct> out(n.bytes.size() / sizeof(TamuTransitionStruct));
  if (!out.empty()) std::memcpy(out.data(), n.bytes.data(), out.size() * sizeof(TamuTransitionStruct));
  return out;
}

std::vector<float> Times(const Note& n) {
  std::vector<float> out;
  for (const auto& r : Records(n)) out.push_back(r.time);
  return out;
}

// The job's first steps and recalculations run on the main thread, which
// runs its own queue: the test only waits for the answers.
bool PumpUntil(Recorder& rec, size_t count) { return rec.WaitFor(count); }

// Until the main thread and the analysis thread have run what is due.
void SettleJob() {
  for (int i = 0; i < 3; ++i) {
    tovcore::threads::WaitForMainThreadTasks();
    QXClip::QXTransitionJob::AnalysisExecutor()->WaitForAll();
  }
}

// The job's trace lines that hold `text`.
int CountLines(TraceCapture& trace, const char* text) {
  int n = 0;
  for (const std::string& line : trace.Messages("QXClip")) n += line.find(text) != std::string::npos;
  return n;
}

QXTransitionParams Pace(const char* pace) { return QXTransitionParams{pace, nullptr, 0}; }

class TransitionFixture : public ClipFixture {
 protected:
  void SetUp() override {
    ClipFixture::SetUp();
    tovcore::threads::RegisterCurrentThreadAsMainThread();
  }
  boost::shared_ptr<QXClip> OpenedFile(const std::u16string& path) {
    Recorder open;
    const auto clip = OpenClip(path, open);
    EXPECT_TRUE(open.WaitFor(1));
    EXPECT_EQ(open.Notes().at(0).status, uint32_t(kQXSuccess));
    Settle();
    return clip;
  }
};

class ClipTransitions : public TransitionFixture {
 protected:
  boost::shared_ptr<QXClip> Opened(const SourceSpec& spec) {
    const std::u16string path = u"/media/music" + std::u16string(1, char16_t(u'a' + mCount++)) + u".wav";
    corvane::testcontrol::GetScript().sources[path] = spec;
    return OpenedFile(path);
  }
  static SourceSpec Tone(int seconds) {
    SourceSpec spec;
    spec.hasVideo = false;
    spec.duration = boost::rational<long long>(seconds, 1);
    return spec;
  }
  size_t mCount = 0;
};

TEST_F(ClipTransitions, LaterRequestsRecalculateWithoutFetchingTheSoundAgain) {
  TraceCapture trace("QXClip:6");
  const auto clip = Opened(Tone(10));
  Recorder rec;
  _QXGUID id{};
  clip->GetClipTransitions(Pace("medium"), &Recorder::Proc, &rec, &id);
  ASSERT_TRUE(PumpUntil(rec, 1));
  const Note n = rec.Notes()[0];
  ASSERT_EQ(n.status, uint32_t(kQXTransitions));
  EXPECT_EQ(0, std::memcmp(&n.guid, &id, sizeof id));
  EXPECT_EQ(n.size, Records(n).size() * 20);
  EXPECT_FALSE(Records(n).empty());
  // A steady tone of a quarter's amplitude is sound, not silence: no block
  // is asked for twice.
  for (const std::string& line : trace.Messages("QXClip")) EXPECT_EQ(line.find("asked"), std::string::npos) << line;

  // Later requests only recalculate, each with its own pace.
  const int renders = GetCounters().renderRequests;
  Recorder again;
  clip->GetClipTransitions(Pace("fast"), &Recorder::Proc, &again, nullptr);
  clip->GetClipTransitions(Pace("unknown pace"), &Recorder::Proc, &again, nullptr);
  ASSERT_TRUE(PumpUntil(again, 2));
  EXPECT_EQ(again.Notes()[0].status, uint32_t(kQXTransitions));
  EXPECT_EQ(again.Notes()[1].status, uint32_t(kQXFailure));
  EXPECT_EQ(GetCounters().renderRequests, renders);
}

TEST_F(ClipTransitions, OneJobAtATimeAndEveryRequestAnsweredOnce) {
  const auto clip = Opened(Tone(4));
  const auto player = boost::make_shared<ClipTestPlayer>();
  clip->BindPlayer(player);
  std::vector<std::string> shown;
  Vistarix::SetSessionMessageFunction([&shown](const std::string& text) { shown.push_back(text); });

  // The job waits for its renderer: a second request is refused at once and
  // does not learn a GUID; the first is still answered.
  corvane::testcontrol::SourceGate().Close();
  Recorder first, second;
  clip->GetClipTransitions(Pace("medium"), &Recorder::Proc, &first, nullptr);
  _QXGUID untouched{};
  std::memset(&untouched, 0x5A, sizeof untouched);
  _QXGUID id = untouched;
  clip->GetClipTransitions(Pace("fast"), &Recorder::Proc, &second, &id);
  ASSERT_EQ(second.Notes().size(), 1u);
  EXPECT_EQ(second.Notes()[0].status, uint32_t(kQXFailure));
  EXPECT_EQ(0, std::memcmp(&id, &untouched, sizeof id));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0],
            "GetClipTransitions - One call to GetClipTransitions can be active at a time, or Tamusync turned off in "
            "KroffClip!");
  corvane::testcontrol::SourceGate().Open();
  ASSERT_TRUE(PumpUntil(first, 1));
  EXPECT_EQ(first.Notes()[0].status, uint32_t(kQXTransitions));

  struct Row {
    const char* what;
    Fault audioRenderer, renderAudio;
    const char* pace;
    uint32_t status;
    std::vector<std::string> messages;
    std::vector<QXStatusEnum> playStatuses;
  } rows[] = {
      {"an offline source",
       Fault(Fault::kOffline),
       Fault(),
       "medium",
       kQXOffline,
       {"TransitionRendererOpenedAudio - Source OFFLINE!"},
       {kQXOffline}},
      {"a link error while the renderer is asked for", Fault(Fault::kLinkError), Fault(), "medium", kQXFailure, {}, {}},
      {"a block the link fails", Fault(), Fault(Fault::kOffline), "medium", kQXFailure, {}, {}},
      {"an unknown pace", Fault(), Fault(), "Medium", kQXFailure, {}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const auto fresh = Opened(Tone(4));
    const auto listener = boost::make_shared<ClipTestPlayer>();
    fresh->BindPlayer(listener);
    shown.clear();
    corvane::testcontrol::GetScript().audioRenderer = r.audioRenderer;
    corvane::testcontrol::GetScript().renderAudio = r.renderAudio;
    Recorder failed;
    fresh->GetClipTransitions(Pace(r.pace), &Recorder::Proc, &failed, nullptr);
    ASSERT_TRUE(PumpUntil(failed, 1));
    Settle();
    EXPECT_EQ(failed.Notes().size(), 1u);
    EXPECT_EQ(failed.Notes()[0].status, r.status);
    EXPECT_EQ(shown, r.messages);
    EXPECT_EQ(listener->PlayStatuses(), r.playStatuses);
    // A job that ended without a result blocks nothing: the next request
    // starts a new one.
    corvane::testcontrol::GetScript().audioRenderer = Fault();
    corvane::testcontrol::GetScript().renderAudio = Fault();
    Recorder next;
    fresh->GetClipTransitions(Pace("medium"), &Recorder::Proc, &next, nullptr);
    ASSERT_TRUE(PumpUntil(next, 1));
    EXPECT_EQ(next.Notes()[0].status, uint32_t(kQXTransitions));
  }
  Vistarix::SetSessionMessageFunction(Vistarix::SessionMessageFunction());

  // Without sound there is nothing to analyse.
  SourceSpec movie;
  movie.hasAudio = false;
  const auto silent = Opened(movie);
  Recorder none;
  silent->GetClipTransitions(Pace("medium"), &Recorder::Proc, &none, nullptr);
  ASSERT_TRUE(PumpUntil(none, 1));
  EXPECT_EQ(none.Notes()[0].status, uint32_t(kQXFailure));
  // A request without a pace name is refused.
  Recorder unnamed;
  clip->GetClipTransitions(QXTransitionParams{nullptr, nullptr, 3}, &Recorder::Proc, &unnamed, nullptr);
  ASSERT_EQ(unnamed.Notes().size(), 1u);
  EXPECT_EQ(unnamed.Notes()[0].status, uint32_t(kQXFailure));
}

TEST_F(ClipTransitions, ACancelledOrClosedJobEnds) {
  // The host forgets its request: the job ends unanswered and the next one runs.
  const auto clip = Opened(Tone(4));
  corvane::testcontrol::SourceGate().Close();
  Recorder forgotten;
  _QXGUID id{};
  clip->GetClipTransitions(Pace("medium"), &Recorder::Proc, &forgotten, &id);
  tovcore::utility::Guid guid = Vistarix::ConvertGUID(id);
  clip->CancelOperation(&guid);
  corvane::testcontrol::SourceGate().Open();
  // The forgotten job ends over the link threads, the main thread and the
  // analysis thread in turn, each posting to the next.
  for (int i = 0; i < 3; ++i) {
    Settle();
    SettleJob();
  }
  EXPECT_TRUE(forgotten.Notes().empty());
  Recorder next;
  clip->GetClipTransitions(Pace("medium"), &Recorder::Proc, &next, nullptr);
  ASSERT_TRUE(PumpUntil(next, 1));
  EXPECT_EQ(next.Notes()[0].status, uint32_t(kQXTransitions));

  // The host closes the clip: the request hears 2, and nothing after.
  const auto closing = Opened(Tone(4));
  boost::weak_ptr<QXClip> watch = closing;
  corvane::testcontrol::SourceGate().Close();
  Recorder closed;
  closing->GetClipTransitions(Pace("medium"), &Recorder::Proc, &closed, nullptr);
  closing->UnReference();
  ASSERT_EQ(closed.Notes().size(), 1u);
  EXPECT_EQ(closed.Notes()[0].status, uint32_t(kQXCancelled));
  corvane::testcontrol::SourceGate().Open();
  SettleJob();
  Settle();
  EXPECT_EQ(closed.Notes().size(), 1u);
}

TEST_F(ClipTransitions, AnotherClipsFrameIsAnsweredWhileTheAnalysisRuns) {
  const auto song = Opened(Tone(10));
  SourceSpec spec;
  spec.width = 64;
  spec.height = 48;
  const auto movie = Opened(spec);
  // The analysis thread is held, as a long analysis holds it.
  tovcore::threads::Gate holding(false), held(false);
  const auto analysis = QXClip::QXTransitionJob::AnalysisExecutor();
  analysis->Post([&] {
    holding.Open();
    held.PassThrough(60000);
  });
  ASSERT_TRUE(holding.PassThrough(20000));
  Recorder answer;
  song->GetClipTransitions(Pace("medium"), &Recorder::Proc, &answer, nullptr);
  // The job's first block has come and waits for the analysis, not on the
  // link thread that brought it.
  for (int i = 0; i < 6000 && analysis->PendingCount() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(analysis->PendingCount(), 1u);
  _QXGetFrameOptions options;
  std::memset(&options, 0, sizeof options);
  options.time = _QXTime64{1, 2};
  options.width = 32;
  options.height = 24;
  options.pixelSelector = 1;
  Recorder frame;
  movie->GetClipFrameData(options, nullptr, &Recorder::Proc, &frame);
  ASSERT_TRUE(frame.WaitFor(1));
  EXPECT_EQ(frame.Notes()[0].status, uint32_t(kQXSuccess));
  EXPECT_TRUE(answer.Notes().empty());
  held.Open();
  ASSERT_TRUE(answer.WaitFor(1));
  EXPECT_EQ(answer.Notes()[0].status, uint32_t(kQXTransitions));
}

class ClipTransitionsMediaServer : public TransitionFixture {
 protected:
  static void SetUpTestSuite() {
    sFolder = fs::temp_directory_path() / ("vx-transitions-" + std::to_string(::getpid()));
    fs::create_directories(sFolder);
    // 30 s of digital silence, 48 kHz stereo: two blocks of the analysis.
    ASSERT_TRUE(wavfile::Write((sFolder / "silence.wav").string(), std::vector<float>(30 * 48000 * 2, 0.0f), 2, 48000));
    // 10 s of a constant level: sound, but nothing to cut to.
    ASSERT_TRUE(wavfile::Write((sFolder / "level.wav").string(), std::vector<float>(10 * 48000 * 2, 0.25f), 2, 48000));
    musictest::LoopSpec loop;
    loop.bpm = 120.0;
    loop.rate = 48000;
    loop.seconds = 40.0;
    ASSERT_TRUE(
        wavfile::Write((sFolder / "loop.wav").string(), wavfile::Spread(musictest::MakeLoop(loop), 2, 0.5f), 2, 48000));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(sFolder, ec);
  }
  corvane::MediaLinkKind LinkKind() const override { return corvane::MediaLinkKind::kMediaServer; }
  static std::u16string Path(const char* name) { return tovcore::UTF8to16((sFolder / name).string()); }
  // The silent file's transitions asked for, the job's waits scaled by `scale`.
  boost::shared_ptr<QXClip> AskSilence(double scale, Recorder& rec) {
    const auto clip = OpenedFile(Path("silence.wav"));
    tovcore::clock::SetTimeScale(scale);
    clip->GetClipTransitions(Pace("medium"), &Recorder::Proc, &rec, nullptr);
    return clip;
  }
  static fs::path sFolder;
};
fs::path ClipTransitionsMediaServer::sFolder;

TEST_F(ClipTransitionsMediaServer, TenSecondsWithoutTransitionsGetOneEveryThreeSeconds) {
  const auto clip = OpenedFile(Path("level.wav"));
  Recorder rec;
  clip->GetClipTransitions(Pace("medium"), &Recorder::Proc, &rec, nullptr);
  ASSERT_TRUE(PumpUntil(rec, 1));
  const Note n = rec.Notes()[0];
  ASSERT_EQ(n.status, uint32_t(kQXTransitions));
  EXPECT_EQ(Times(n), (std::vector<float>{0, 3, 6, 9, 10}));
  for (const auto& r : Records(n)) EXPECT_EQ(r.popWeight, 0.0f);
  // Only the first calculation falls back.
  Recorder again;
  clip->GetClipTransitions(Pace("medium"), &Recorder::Proc, &again, nullptr);
  ASSERT_TRUE(PumpUntil(again, 1));
  EXPECT_EQ(again.Notes()[0].status, uint32_t(kQXTransitions));
  EXPECT_TRUE(Records(again.Notes()[0]).empty());
}

TEST_F(ClipTransitionsMediaServer, ASilentSoundIsAskedForAgainElevenTimesThenSlowly) {
  TraceCapture trace("QXClip:6");
  Recorder rec;
  const auto clip = AskSilence(0.001, rec);
  ASSERT_TRUE(PumpUntil(rec, 1));
  tovcore::clock::SetTimeScale(1.0);
  ASSERT_EQ(rec.Notes()[0].status, uint32_t(kQXTransitions));
  EXPECT_EQ(CountLines(trace, "block 0 is silent, asked again"), 11);
  EXPECT_EQ(CountLines(trace, "slow, block 1 asked later"), 1);
  std::vector<float> expected;
  for (int t = 0; t < 30; t += 3) expected.push_back(float(t));
  expected.push_back(30.0f);
  EXPECT_EQ(Times(rec.Notes()[0]), expected);
}

TEST_F(ClipTransitionsMediaServer, AJobWaitingForSoundLeavesTheLinkThreadsFree) {
  TraceCapture trace("QXClip:6");
  Recorder rec;
  // Each wait of a re-request lasts 50 s: far longer than this test.
  const auto clip = AskSilence(100.0, rec);
  auto waiting = [&] { return CountLines(trace, "block 0 is silent, asked again") > 0; };
  for (int i = 0; i < 6000 && !waiting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  tovcore::clock::SetTimeScale(1.0);
  ASSERT_TRUE(waiting());
  // While the job waits, every link thread still runs what it is given: the
  // answers of other clips and players are not held up behind the wait.
  for (int i = 0; i < corvane::kLinkThreadCount; ++i) {
    const auto ran = std::make_shared<std::promise<void>>();
    corvane::LinkThreadAt(i)->Post([ran] { ran->set_value(); });
    EXPECT_EQ(ran->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready) << "link thread " << i;
  }
  // The host closes the clip during the wait: the request hears 2, once.
  clip->UnReference();
  Settle();
  ASSERT_EQ(rec.Notes().size(), 1u);
  EXPECT_EQ(rec.Notes()[0].status, uint32_t(kQXCancelled));
}

TEST_F(ClipTransitionsMediaServer, QuickRecalculationsAreEachAnsweredWithTheirOwnPace) {
  const auto clip = OpenedFile(Path("loop.wav"));
  Recorder first;
  clip->GetClipTransitions(Pace("medium"), &Recorder::Proc, &first, nullptr);
  ASSERT_TRUE(PumpUntil(first, 1));
  ASSERT_EQ(first.Notes()[0].status, uint32_t(kQXTransitions));
  const std::vector<float> medium = Times(first.Notes()[0]);
  Recorder fastOnly;
  clip->GetClipTransitions(Pace("fast"), &Recorder::Proc, &fastOnly, nullptr);
  ASSERT_TRUE(PumpUntil(fastOnly, 1));
  const std::vector<float> fast = Times(fastOnly.Notes()[0]);
  ASSERT_NE(fast, medium);

  // Both asked before either is calculated.
  Recorder quickFast, quickMedium;
  clip->GetClipTransitions(Pace("fast"), &Recorder::Proc, &quickFast, nullptr);
  clip->GetClipTransitions(Pace("medium"), &Recorder::Proc, &quickMedium, nullptr);
  ASSERT_TRUE(PumpUntil(quickFast, 1));
  ASSERT_TRUE(PumpUntil(quickMedium, 1));
  EXPECT_EQ(Times(quickFast.Notes()[0]), fast);
  EXPECT_EQ(Times(quickMedium.Notes()[0]), medium);
}

}  // namespace
