// The clip's transition job on music with digital silence in it, through the
// real media server: a first block without sound is asked for again (eleven
// times, each after half a second) and then accepted, and every silent
// non-final block, the first or a later one, makes the job wait a second
// before each further request. The waits are counted from the trace, on a
// clock made fast, never timed.
#include <filesystem>

#include "ClipTestSupport.h"
#include "base/KroffTypes.h"
#include "music/MusicLoops.h"
#include "support/TraceCapture.h"
#include "support/WavFile.h"
#include "tovcore/Clock.h"
#include "tovcore/Threads.h"
#include "tovcore/UTF.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRate = 22050;
constexpr double kSeconds = 80.0;  // four blocks of the analysis

int CountLines(TraceCapture& trace, const char* text) {
  int n = 0;
  for (const std::string& line : trace.Messages("QXClip")) n += line.find(text) != std::string::npos;
  return n;
}

class ClipTransitionsPause : public ClipFixture {
 protected:
  static void SetUpTestSuite() {
    sFolder = fs::temp_directory_path() / ("vx-transitions-pause-" + std::to_string(::getpid()));
    fs::create_directories(sFolder);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(sFolder, ec);
  }
  void SetUp() override {
    ClipFixture::SetUp();
    tovcore::threads::RegisterCurrentThreadAsMainThread();
  }
  corvane::MediaLinkKind LinkKind() const override { return corvane::MediaLinkKind::kMediaServer; }

  // A stereo loop with digital silence from `from` to `to` seconds.
  static std::u16string LoopWithSilence(const std::string& name, double from, double to) {
    musictest::LoopSpec spec;
    spec.bpm = 120.0;
    spec.rate = kRate;
    spec.seconds = kSeconds;
    std::vector<float> mono = musictest::MakeLoop(spec);
    std::fill(mono.begin() + long(from * kRate), mono.begin() + long(to * kRate), 0.0f);
    const fs::path path = sFolder / (name + ".wav");
    EXPECT_TRUE(wavfile::Write(path.string(), wavfile::Spread(mono, 2, 0.5f), 2, kRate));
    return tovcore::UTF8to16(path.string());
  }
  static fs::path sFolder;
};
fs::path ClipTransitionsPause::sFolder;

TEST_F(ClipTransitionsPause, SilentBlocksAreAskedAgainOrSlowTheJob) {
  struct Case {
    const char* name;
    double from, to;  // the silence (s)
    int askedAgain;   // re-requests of the first block
    int askedLater;   // requests after a 1 s wait
  };
  // A block lasts about 23.8 s; the last frame of the block named lies in
  // the silence.
  const Case cases[] = {
      // The second block: the renderer has been heard, so nothing is asked
      // again, but the blocks after it are each waited for.
      {"pause", 45.0, 50.0, 0, 2},
      // The first block: asked again, accepted, and every later block
      // waited for.
      {"lead-in", 0.0, 30.0, 11, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string path = LoopWithSilence(c.name, c.from, c.to);
    Recorder open;
    const auto clip = OpenClip(path, open);
    ASSERT_TRUE(open.WaitFor(1));
    ASSERT_EQ(open.Notes()[0].status, uint32_t(kQXSuccess));
    TraceCapture trace("QXClip:6");
    // The waits are counted, not timed: they are made short.
    tovcore::clock::SetTimeScale(0.001);
    Recorder answer;
    clip->GetClipTransitions(QXTransitionParams{"medium", nullptr, 0}, &Recorder::Proc, &answer, nullptr);
    ASSERT_TRUE(answer.WaitFor(1));
    tovcore::clock::SetTimeScale(1.0);
    EXPECT_EQ(answer.Notes()[0].status, uint32_t(kQXTransitions));
    EXPECT_EQ(CountLines(trace, "is silent, asked again"), c.askedAgain);
    EXPECT_EQ(CountLines(trace, "asked later"), c.askedLater);
    clip->UnReference();
    Settle();
  }
}

}  // namespace
