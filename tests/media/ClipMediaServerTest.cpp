// Clips opened through the real media server program: the descriptions of
// a movie, a WAV and a FLAC that the tests make with ffmpeg, the failures of
// a missing file and a file that is not media, and a helper that stops
// answering and is killed.
#include <boost/rational.hpp>

#include "ClipTestSupport.h"
#include "support/MediaFixtures.h"
#include "tovcore/UTF.h"

namespace fs = std::filesystem;
using Vistarix::QXClip;

namespace {

fs::path sMedia;

std::u16string Path(const char* name) { return tovcore::UTF8to16((sMedia / name).string()); }

class ClipMediaServer : public ClipFixture {
 protected:
  static void SetUpTestSuite() {
    sMedia = fs::temp_directory_path() / ("vx-clipmedia-" + std::to_string(::getpid()));
    ASSERT_TRUE(MakeMediaSet(sMedia));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(sMedia, ec);
  }
  corvane::MediaLinkKind LinkKind() const override { return corvane::MediaLinkKind::kMediaServer; }

  // Opens and waits for the one result.
  static boost::shared_ptr<QXClip> Opened(const char* name, Recorder& rec) {
    const auto clip = OpenClip(Path(name), rec);
    EXPECT_TRUE(rec.WaitFor(1)) << name;
    return clip;
  }
};

TEST_F(ClipMediaServer, OpensAndDescribesAMovieAndTwoSounds) {
  Recorder movieRec;
  const auto movie = Opened("clip.mp4", movieRec);
  ASSERT_EQ(movieRec.Notes().at(0).status, uint32_t(kQXSuccess)) << movieRec.Notes()[0].Text();
  QXSourceInfo info;
  movie->GetSourceInfo(info);
  EXPECT_TRUE(info.hasVideo);
  EXPECT_TRUE(info.hasAudio);
  EXPECT_EQ(movie->GetWidth(), 320);
  EXPECT_EQ(movie->GetHeight(), 240);
  EXPECT_EQ(info.frameRect.right - info.frameRect.left, 320);
  EXPECT_EQ(info.frameRate.numerator, tovmediatypes::kTicksPerSecond / 30);
  EXPECT_EQ(info.audioSampleRate.numerator, tovmediatypes::kFrameRate_Audio48000);
  EXPECT_NEAR(boost::rational_cast<double>(movie->GetDuration()), 2.0, 0.05);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(info.name)), Path("clip.mp4"));
  EXPECT_EQ(ArchiveCount(Path("clip.mp4")), 1u);

  struct Sound {
    const char* name;
    int64_t sampleTicks;
  } sounds[] = {{"tone.wav", tovmediatypes::kFrameRate_Audio48000},
                {"tone.flac", tovmediatypes::kFrameRate_Audio44100}};
  for (const Sound& s : sounds) {
    SCOPED_TRACE(s.name);
    Recorder rec;
    const auto clip = Opened(s.name, rec);
    ASSERT_EQ(rec.Notes().at(0).status, uint32_t(kQXSuccess));
    clip->GetSourceInfo(info);
    EXPECT_FALSE(info.hasVideo);
    EXPECT_TRUE(info.hasAudio);
    EXPECT_EQ(clip->GetWidth(), 0);
    EXPECT_EQ(clip->GetAudioSampleRate().GetTicks(), s.sampleTicks);
    EXPECT_EQ(clip->GetAudioChannelLayout().size(), 1u);
    EXPECT_NEAR(boost::rational_cast<double>(clip->GetDuration()), 1.0, 0.05);
    EXPECT_TRUE(clip->IsValidSequence());
  }
}

TEST_F(ClipMediaServer, AMissingFileAndAFileThatIsNotMediaFail) {
  for (const char* name : {"missing.mp4", "notes.mp4"}) {
    SCOPED_TRACE(name);
    Recorder rec;
    const auto clip = Opened(name, rec);
    const Note n = rec.Notes().at(0);
    EXPECT_EQ(n.status, uint32_t(kQXFailure));
    // The server's reason, as zero-terminated UTF-16.
    ASSERT_GE(n.size, 4u);
    EXPECT_NE(n.Text16().find(Path(name)), std::u16string::npos) << tovcore::UTF16to8(n.Text16());
    EXPECT_FALSE(clip->IsValidSequence());
  }
}

TEST_F(ClipMediaServer, AHelperThatStopsAnsweringTimesOutAndTheNextOpenWorks) {
  Recorder first;
  const auto running = Opened("clip.mp4", first);
  ASSERT_EQ(first.Notes().at(0).status, uint32_t(kQXSuccess));

  // The helper stops: an open sent to it gets no answer, and the host hears
  // the open time-out (30 s on the core clock, shortened for this clip).
  ASSERT_GT(SignalMediaServers(SIGSTOP), 0);
  Recorder stuck;
  tovcore::clock::SetTimeScale(0.01);
  const auto waiting = boost::make_shared<QXClip>(&Recorder::Proc, &stuck);
  tovcore::clock::SetTimeScale(1.0);
  waiting->OpenFile(tovcore::filesupport::File(Path("tone.wav")));
  ASSERT_TRUE(stuck.WaitFor(1));
  EXPECT_EQ(stuck.Notes()[0].status, uint32_t(kQXOffline));

  // Killed: the late open answer is dropped; the first clip's source is
  // opened again on a new helper, which answers its renderer request, and
  // the next open is served there too.
  ASSERT_GT(SignalMediaServers(SIGKILL), 0);
  Answer<corvane::ConnectionStatus> reopened;
  running->GetSource()->GetVideoRenderer(
      [&](corvane::ConnectionStatus s, corvane::VideoRendererPtr) { reopened.Set(s); }, corvane::VideoRenderOptions());
  ASSERT_TRUE(reopened.Wait());
  EXPECT_EQ(*reopened.Wait(), corvane::kConnectionStatus_OK);
  Recorder next;
  const auto again = Opened("tone.flac", next);
  EXPECT_EQ(next.Notes().at(0).status, uint32_t(kQXSuccess)) << tovcore::UTF16to8(next.Notes()[0].Text16());
  Settle();
  EXPECT_EQ(stuck.Notes().size(), 1u);
  EXPECT_FALSE(waiting->GetSource());
}

}  // namespace
