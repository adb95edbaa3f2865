// Players of media clips on the scripted media link: a clip with video gets
// the framework's clip player over its renderers, a clip without video
// plays through its one-track sequence, also when it was set up for a
// player that shows no picture.
#include <gtest/gtest.h>

#include <boost/rational.hpp>

#include "media/ClipTestPlayer.h"
#include "media/ClipTestSupport.h"
#include "model/QXSequence.h"
#include "render/QXAudioPlaybackStream.h"
#include "tovaudiodevice/AudioDevice.h"
#include "tovplayer/AudioDeviceRenderer.h"
#include "tovplayer/ClipAudioStream.h"
#include "tovplayer/ClipVideoStream.h"
#include "tovplayer/MainThread.h"
#include "tovplayer/Player.h"

namespace {

using corvane::testcontrol::SourceSpec;

// The host's 40-byte drawing parameters.
struct DrawingParameters {
  alignas(8) uint8_t bytes[40] = {};
  ::DrawFrameParams* get() { return reinterpret_cast<::DrawFrameParams*>(bytes); }
};

class ClipPlayerTest : public ClipFixture {
 protected:
  void SetUp() override {
    ClipFixture::SetUp();
    tovplayer::Initialize();
    tovaudiodevice::ResetCurrentDevice();
    tovplayer::AudioDeviceRenderer::Instance().SetManualRendering(true);
  }
  void TearDown() override {
    for (int i = 0; i < 3; ++i) tovplayer::MainThread::WaitForAll();
    tovaudiodevice::ResetCurrentDevice();
    ClipFixture::TearDown();
  }
};

}  // namespace

TEST_F(ClipPlayerTest, EachKindOfClipGetsItsPlayer) {
  struct Row {
    const char* what;
    bool video;
    bool picture;  // the player shows a picture
    bool sequenceMaster, clipMaster, clipVideo;
  } rows[] = {
      {"video shown: the clip's renderers", true, true, false, true, true},
      {"video not shown: empty video renderers, no video stream", true, false, false, true, false},
      {"sound: its one-track sequence", false, true, true, false, false},
      {"sound for a player without picture: the sequence is made", false, false, true, false, false},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    SourceSpec spec;
    spec.hasVideo = r.video;
    spec.hasAudio = true;
    const std::u16string path = u"/media/player" + std::u16string(1, char16_t(u'a' + n++)) + u".mov";
    corvane::testcontrol::GetScript().sources[path] = spec;
    Recorder rec;
    const auto clip = OpenClip(path, rec);
    ASSERT_TRUE(rec.WaitFor(1));
    Settle();
    const auto bound = boost::make_shared<ClipTestPlayer>();
    clip->BindPlayer(bound);
    DrawingParameters params;
    clip->SetupPlayerRenderers(r.picture ? params.get() : nullptr, QXRect{0, 0, 160, 120},
                               boost::rational<long long>(0));
    Settle();
    ASSERT_TRUE(clip->RendersReady());
    boost::intrusive_ptr<tovplayer::Player> player = clip->CreatePlayer(!r.picture || !r.video);
    ASSERT_TRUE(player);
    const auto master = player->GetMasterPlaybackStream();
    EXPECT_EQ(bool(dynamic_cast<Vistarix::QXAudioPlaybackStream*>(master.get())), r.sequenceMaster);
    EXPECT_EQ(bool(dynamic_cast<tovplayer::ClipAudioStream*>(master.get())), r.clipMaster);
    EXPECT_EQ(bool(dynamic_cast<tovplayer::ClipVideoStream*>(player->GetVideoPlaybackStream().get())), r.clipVideo);
    if (r.sequenceMaster) {
      // The sequence plays the clip's audio on one track, as long as the clip.
      EXPECT_EQ(static_cast<Vistarix::QXAudioPlaybackStream*>(master.get())->GetNumPrefetchQueues(), 1);
      ASSERT_TRUE(clip->GetSoundOnlySequence());
      EXPECT_EQ(clip->GetSoundOnlySequence()->GetDuration(), clip->GetDuration());
    }
    player->Deactivate();
    player.reset();
    if (const auto sequence = clip->GetSoundOnlySequence()) sequence->UnReference();
    Settle();
  }
}
