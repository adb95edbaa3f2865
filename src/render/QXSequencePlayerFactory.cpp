// The player framework's factory of sequence players, which the engine
// defines beside the framework's own factory of clip players.
#include <exception>

#include "model/QXSequence.h"
#include "render/QXAudioPlaybackStream.h"
#include "render/QXSequenceVideoPlaybackStream.h"
#include "tovcore/Trace.h"
#include "tovplayer/AudioDeviceRenderer.h"
#include "tovplayer/PlayerFactory.h"

namespace tovplayer {

namespace {
// 254016000000 / a tick duration; 0 when it is unset or not positive.
double RateOf(const tovmediatypes::FrameRate& duration) { return duration.GetRate(); }
}  // namespace

Player::Ptr PlayerFactory::QXSequenceCreate(const boost::shared_ptr<Vistarix::QXSequence>& sequence, bool audioOnly) {
  Player::Ptr result;
  if (!sequence) return result;
  AudioDeviceRenderer& device = AudioDeviceRenderer::Instance();
  const double rate = RateOf(sequence->GetAudioSampleRate());
  if (!device.CanBeRendered(float(rate))) {
    TOV_TRACE("tovplayer", 2,
              "QXSequenceCreate: the audio device cannot play a sequence at " << rate << " samples a second");
    return result;
  }
  result = Player::Create();
  Vistarix::QXAudioPlaybackStream::Ptr audio(new Vistarix::QXAudioPlaybackStream(sequence));
  audio->SetPrePadMedia(false);
  for (int32_t i = 0; i < audio->GetNumPrefetchQueues(); ++i)
    audio->GetPrefetchQueue(i)->mStreamQueue->SetLeadIn(AudioPlaybackStream::kAudioLeadIn);
  result->SetMasterPlaybackStream(audio);
  result->SetStartTime(0);
  result->SetEndTime(audio->GetDuration());
  result->SetSyncStreamingStateToMasterClock(true);
  Player::SetScrubbingFrameRate(0.5 * RateOf(sequence->GetVideoFrameRate()));
  // A device that does not start now is reported by the player's start.
  if (!device.RegisterPlaybackStream(audio))
    TOV_TRACE("tovplayer", 2, "QXSequenceCreate: the audio device did not start");
  device.ConnectToPlayer(result);
  audio.reset();
  if (!audioOnly) {
    try {
      result->SetVideoPlaybackStream(PlaybackStream::Ptr(new Vistarix::QXSequenceVideoPlaybackStream(sequence)));
    } catch (...) {
      // Nothing built so far outlives the failure: the device lets go of
      // the audio stream too.
      device.DisconnectPlayer(result.get(), true);
      throw;
    }
  }
  return result;
}

}  // namespace tovplayer
