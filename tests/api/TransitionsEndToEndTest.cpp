// Transitions that follow real music, through the C interface and the real
// media server: a generated drum loop of known tempo, as a WAV and as an
// MP3, opened with kQXOpenClip, its transitions asked for with
// kQXTamusyncTransitions at the medium pace; every transition between the
// first and the last falls within 50 ms of one of the loop's downbeats.
#include <filesystem>

#include "SessionTestSupport.h"
#include "music/MusicLoops.h"
#include "support/MediaFixtures.h"
#include "support/WavFile.h"
#include "tovcore/Threads.h"
#include "tovcore/UTF.h"
#include "vistarix/VistaroRequestTypes.h"

namespace fs = std::filesystem;

namespace {

fs::path sFolder;

musictest::LoopSpec Loop() {
  musictest::LoopSpec spec;
  spec.pattern = musictest::DrumPattern::kRock;
  spec.bpm = 128.0;
  spec.rate = 48000;
  spec.seconds = 60.0;
  return spec;
}

class TransitionsEndToEnd : public SessionFixture {
 protected:
  static void SetUpTestSuite() {
    sFolder = fs::temp_directory_path() / ("vx-e2e-transitions-" + std::to_string(::getpid()));
    fs::create_directories(sFolder);
    const fs::path wav = sFolder / "loop.wav";
    ASSERT_TRUE(wavfile::Write(wav.string(), wavfile::Spread(musictest::MakeLoop(Loop()), 2, 0.5f), 2, 48000));
    ASSERT_TRUE(MakeMedia("-i '" + wav.string() + "' -c:a libmp3lame -b:a 192k", sFolder / "loop.mp3"));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(sFolder, ec);
  }
};

TEST_F(TransitionsEndToEnd, MediumPaceTransitionsFallOnTheDownbeatsOfAWavAndAnMp3) {
  Script().mediaLink = corvane::MediaLinkKind::kMediaServer;
  Recorder session;
  ASSERT_TRUE(Start(&mInfo, &session));
  Settle();
  const musictest::LoopTruth truth = musictest::LoopBeats(Loop());
  for (const char* name : {"loop.wav", "loop.mp3"}) {
    SCOPED_TRACE(name);
    const std::u16string path = tovcore::UTF8to16((sFolder / name).string());
    Recorder open;
    void* clip = reinterpret_cast<void*>(Call(kQXOpenClip, const_cast<char16_t*>(path.c_str()), nullptr, &open));
    ASSERT_TRUE(clip);
    ASSERT_TRUE(open.WaitFor(1));
    ASSERT_EQ(open.Notes()[0].status, uint32_t(kQXSuccess));

    Recorder answer;
    _QXGUID request{};
    const QXTransitionParams params{"medium", nullptr, 0};
    EXPECT_EQ(Vistarix::VistaroFunctionImpl(kQXTamusyncTransitions, clip, &request,
                                            const_cast<QXTransitionParams*>(&params), &Recorder::Proc, &answer),
              0u);
    ASSERT_TRUE(answer.WaitFor(1));
    const Note n = answer.Notes()[0];
    ASSERT_EQ(n.status, uint32_t(kQXTransitions));
    EXPECT_EQ(0, std::memcmp(&n.guid, &request, sizeof request));
    ASSERT_EQ(n.size % sizeof(QXTransitionRecord), 0u);
    std::vector<QXTransitionRecord> records(n.size / sizeof(QXTransitionRecord));
    std::memcpy(records.data(), n.bytes.data(), n.size);
    ASSERT_GE(records.size(), 12u);
    for (size_t i = 1; i + 1 < records.size(); ++i)
      EXPECT_LE(musictest::NearestDistance(truth.bars, records[i].time), 0.05) << "transition at " << records[i].time;
    EXPECT_EQ(Vistarix::VistaroFunctionImpl(kQXCloseClip, clip, nullptr, nullptr, nullptr, nullptr), 0u);
  }
  Release();
}

}  // namespace
