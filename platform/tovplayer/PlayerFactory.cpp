/*
 * Builds a stopped player for one clip, with the audio side settled first because its sample rate
 * is the unit of the player's clock. The rate is checked against the shared audio device, then the
 * duration becomes a sample count that sizes the audio stream and the play range.
 */
#include "tovplayer/PlayerFactory.h"

#include <algorithm>

#include "tovcore/Trace.h"
#include "tovplayer/AudioDeviceRenderer.h"
#include "tovplayer/ClipAudioStream.h"
#include "tovplayer/ClipVideoStream.h"

namespace tovplayer {

Player::Ptr PlayerFactory::Create(const corvane::AudioRendererPtr& audioRenderer,
                                  const corvane::AudioRenderOptions& audioOptions,
                                  const corvane::VideoRendererPtr& previewRenderer,
                                  const corvane::VideoRendererPtr& videoRenderer,
                                  const tovmediatypes::FrameRate& frameRate,
                                  const boost::rational<long long>& duration) {
  int64_t rate = audioRenderer ? audioRenderer->GetSampleRateHz() : corvane::SampleRateHz(audioOptions.GetSampleRate());
  if (rate <= 0) rate = 48000;
  int64_t channels =
      audioRenderer ? int64_t(audioRenderer->GetChannelCount()) : int64_t(audioOptions.GetAudioChannelLayout().size());
  if (channels <= 0) channels = 2;
  AudioDeviceRenderer& device = AudioDeviceRenderer::Instance();
  // Tested before anything is created or registered, so a refusal leaves nothing behind on the
  // device.
  if (!device.CanBeRendered(float(rate))) {
    TOV_TRACE("tovplayer", 2, "the audio device cannot play a clip at " << rate << " samples a second");
    return Player::Ptr();
  }
  // A negative duration counts as zero, for both streams.
  const boost::rational<long long> seconds = std::max(duration, boost::rational<long long>(0));
  // For example, 1001/30000 s at 48000 gives 1601.6, so 1601 samples.
  const int64_t samples = boost::rational_cast<long long>(seconds * rate);  // truncated
  Player::Ptr player = Player::Create();
  PlaybackStream::Ptr audio(new ClipAudioStream(audioRenderer, rate, channels, samples));
  player->SetMasterPlaybackStream(audio);
  player->SetStartTime(0);
  player->SetEndTime(samples);
  player->SetSyncStreamingStateToMasterClock(true);
  device.RegisterPlaybackStream(audio);
  device.ConnectToPlayer(player);
  // One renderer is enough; the other may be null. The stream takes the exact rational duration,
  // not the truncated sample count.
  if (videoRenderer || previewRenderer)
    player->SetVideoPlaybackStream(
        PlaybackStream::Ptr(new ClipVideoStream(previewRenderer, videoRenderer, frameRate, seconds)));
  return player;
}

}  // namespace tovplayer
