// Transitions as a host that only calls the C functions gets them: the
// bundle loaded through the C layer, a music clip opened through the real
// media server, and the status-31 records received without the host ever
// running anything of the engine's (it has no event loop to lend). A second
// request while a job runs, a close mid-job and a media server killed
// mid-job each get their one answer.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "music/MusicLoops.h"
#include "support/MediaFixtures.h"
#include "support/NotifyRecorder.h"
#include "support/WavFile.h"
#include "vistarix/Vistaro.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRate = 44100;

musictest::LoopSpec Loop() {
  musictest::LoopSpec spec;
  spec.pattern = musictest::DrumPattern::kRock;
  spec.bpm = 120.0;
  spec.rate = kRate;
  spec.seconds = 90.0;
  return spec;
}

std::vector<uint16_t> Path16(const fs::path& path) {
  const std::string s = path.string();
  return std::vector<uint16_t>(s.begin(), s.end() + 1);
}

std::vector<QXTransitionRecord> Records(const Note& n) {
  std::vector<QXTransitionRecord> out(n.bytes.size() / sizeof(QXTransitionRecord));
  if (!out.empty()) std::memcpy(out.data(), n.bytes.data(), out.size() * sizeof(QXTransitionRecord));
  return out;
}

bool SameGuid(const _QXGUID& a, const _QXGUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class TransitionsHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sFolder = fs::temp_directory_path() / ("vx-host-transitions-" + std::to_string(::getpid()));
    fs::create_directories(sFolder);
    const fs::path wav = sFolder / "loop.wav";
    ASSERT_TRUE(wavfile::Write(wav.string(), wavfile::Spread(musictest::MakeLoop(Loop()), 2, 0.5f), 2, kRate));
    ASSERT_TRUE(MakeMedia("-i '" + wav.string() + "' -c:a aac -b:a 160k", sFolder / "loop.m4a"));
    // Long enough that its job is still fetching when the test acts on it.
    ASSERT_TRUE(MakeMedia("-f lavfi -i sine=frequency=220:sample_rate=22050:duration=1800 -c:a pcm_s16le",
                          sFolder / "long.wav"));
    // A struck tone every half second, so that blocks lost on the way would
    // move the transitions found; long enough that its job is still fetching
    // when its media server is killed.
    ASSERT_TRUE(
        MakeMedia("-f lavfi -i \"aevalsrc=exprs='sin(2*PI*220*t)*exp(-30*mod(t,0.5))':s=22050:d=1800\" "
                  "-c:a pcm_s16le",
                  sFolder / "struck.wav"));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(sFolder, ec);
  }
  void SetUp() override {
    ASSERT_TRUE(Vistaro_init());
    mSession = Vistaro_newSession(&Recorder::Proc, &mSessionNotes);
    ASSERT_NE(mSession, nullptr);
    ASSERT_TRUE(mSessionNotes.WaitForNote(
        [](const Note& n) { return n.sender == kQXSenderSession && n.status != kQXDisplayMessage; }));
  }
  void TearDown() override {
    if (mSession) Vistaro_shutdown(mSession);
  }

  // A clip of the file, opened (status 0), or null.
  void* Open(const char* name, Recorder& notes) {
    void* clip = Vistaro_openFile(Path16(sFolder / name).data(), &Recorder::Proc, &notes);
    Note opened;
    if (!clip || !notes.WaitForNote(
                     [](const Note& n) { return n.sender == kQXSenderClipOrSequence && n.status != kQXDisplayMessage; },
                     &opened))
      return nullptr;
    EXPECT_EQ(opened.status, uint32_t(kQXSuccess)) << name;
    return opened.status == kQXSuccess ? clip : nullptr;
  }

  static uintptr_t Ask(void* clip, const char* pace, Recorder& answer, _QXGUID* request) {
    const QXTransitionParams params{pace, nullptr, 0};
    return Vistaro_getClipTransitions(clip, &params, &Recorder::Proc, &answer, request);
  }

  // The transitions of a clip at a pace, checked to be an answer of status 31.
  std::vector<QXTransitionRecord> Transitions(void* clip, const char* pace) {
    // Kept alive for good when no answer came in time: the engine may still
    // answer into it later.
    auto* answer = new Recorder;
    _QXGUID request{};
    Ask(clip, pace, *answer, &request);
    if (!answer->WaitFor(1)) {
      ADD_FAILURE() << "no transitions at the pace " << pace;
      return {};
    }
    const Note n = answer->Notes()[0];
    delete answer;
    EXPECT_EQ(n.status, uint32_t(kQXTransitions)) << pace;
    EXPECT_TRUE(SameGuid(n.guid, request));
    EXPECT_EQ(n.size % sizeof(QXTransitionRecord), 0u);
    return Records(n);
  }

  static fs::path sFolder;
  void* mSession = nullptr;
  Recorder mSessionNotes;
};
fs::path TransitionsHost::sFolder;

TEST_F(TransitionsHost, AHostThatRunsNothingReceivesTransitionsOnTheBeats) {
  Recorder open;
  void* clip = Open("loop.m4a", open);
  ASSERT_NE(clip, nullptr);
  Recorder first, second;
  _QXGUID request{}, refused{};
  std::memset(&refused, 0x5A, sizeof refused);
  const _QXGUID untouched = refused;
  Ask(clip, "medium", first, &request);
  // While the job runs a second request is refused at once, and the first
  // still gets its answer.
  Ask(clip, "fast", second, &refused);
  ASSERT_EQ(second.Notes().size(), 1u);
  EXPECT_EQ(second.Notes()[0].status, uint32_t(kQXFailure));
  EXPECT_TRUE(SameGuid(refused, untouched));
  ASSERT_TRUE(first.WaitFor(1));
  const Note n = first.Notes()[0];
  ASSERT_EQ(n.status, uint32_t(kQXTransitions));
  EXPECT_TRUE(SameGuid(n.guid, request));
  const std::vector<QXTransitionRecord> medium = Records(n);
  ASSERT_GE(medium.size(), 10u);
  // Each inner transition lies on a beat of the loop (AAC's priming delay
  // is trimmed by the decoder).
  const musictest::LoopTruth truth = musictest::LoopBeats(Loop());
  for (size_t i = 1; i + 1 < medium.size(); ++i)
    EXPECT_LE(musictest::NearestDistance(truth.beats, medium[i].time), 0.05) << "transition at " << medium[i].time;

  // Later requests recalculate, still without the host running anything.
  const std::vector<QXTransitionRecord> fast = Transitions(clip, "fast");
  EXPECT_GT(fast.size(), medium.size());
  Recorder unknown;
  Ask(clip, "no such pace", unknown, nullptr);
  ASSERT_TRUE(unknown.WaitFor(1));
  EXPECT_EQ(unknown.Notes()[0].status, uint32_t(kQXFailure));
  EXPECT_EQ(Vistaro_closeClip(clip), 0u);
  EXPECT_EQ(second.Notes().size(), 1u);
  EXPECT_EQ(first.Notes().size(), 1u);
}

TEST_F(TransitionsHost, AClipClosedMidJobAnswersOnceWithTwo) {
  Recorder open, answer;
  void* clip = Open("long.wav", open);
  ASSERT_NE(clip, nullptr);
  Ask(clip, "medium", answer, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Vistaro_closeClip(clip), 0u);
  ASSERT_TRUE(answer.WaitFor(1));
  EXPECT_EQ(answer.Notes()[0].status, uint32_t(kQXCancelled));
  // Another clip's whole job afterwards: whatever the closed job still had
  // in flight has been dropped by then, unanswered.
  Recorder again;
  void* other = Open("loop.m4a", again);
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(Transitions(other, "medium").empty());
  Vistaro_closeClip(other);
  EXPECT_EQ(answer.Notes().size(), 1u);
}

TEST_F(TransitionsHost, AMediaServerKilledMidJobEndsTheJobWithOneAnswer) {
  // The whole file's transitions, undisturbed, to tell a recovered job from
  // one that lost blocks.
  Recorder first;
  void* reference = Open("struck.wav", first);
  ASSERT_NE(reference, nullptr);
  const std::vector<QXTransitionRecord> expected = Transitions(reference, "medium");
  Vistaro_closeClip(reference);
  ASSERT_GE(expected.size(), 20u);

  Recorder open, answer;
  void* clip = Open("struck.wav", open);
  ASSERT_NE(clip, nullptr);
  const std::vector<pid_t> servers = HelperChildren("vistarix-mediaserver");
  ASSERT_FALSE(servers.empty());
  Ask(clip, "medium", answer, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (const pid_t pid : servers) ::kill(pid, SIGKILL);
  ASSERT_TRUE(answer.WaitFor(1));
  // The engine starts the media server again and fetches the lost blocks
  // once more, so the job either answers the whole file's transitions or
  // fails; it never answers what a job that lost blocks found.
  const Note n = answer.Notes()[0];
  if (n.status == kQXTransitions) {
    const std::vector<QXTransitionRecord> got = Records(n);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i].time, expected[i].time, 1e-6) << "transition " << i;
      EXPECT_NEAR(got[i].transitionDuration, expected[i].transitionDuration, 1e-6) << "transition " << i;
    }
  } else {
    EXPECT_TRUE(n.status == kQXFailure || n.status == kQXOffline) << n.status;
  }
  Vistaro_closeClip(clip);
  // Another clip gets its transitions from the media server running now.
  Recorder again;
  void* other = Open("loop.m4a", again);
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(Transitions(other, "medium").empty());
  Vistaro_closeClip(other);
  EXPECT_EQ(answer.Notes().size(), 1u);
}

}  // namespace
