// The framework's factory of players for media clips: a player whose master
// stream plays the clip's audio renderer and whose video stream shows the
// frames of its normal renderer (the preview renderer's on demand).
#pragma once
#include <boost/rational.hpp>
#include <boost/shared_ptr.hpp>

#include "corvane/MediaSource.h"
#include "corvane/RenderOptions.h"
#include "tovmediatypes/MediaTypes.h"
#include "tovplayer/Player.h"

namespace Vistarix {
class QXSequence;
}  // namespace Vistarix

namespace tovplayer {

class PlayerFactory {
 public:
  // The player of a clip of `duration` seconds. Without an audio renderer
  // the master stream is silent at the options' rate (48 kHz when unset),
  // so the clock runs; without video renderers there is no video stream.
  // The master stream is registered with the audio device and connected.
  // Empty when the audio device cannot render the rate.
  static Player::Ptr Create(const corvane::AudioRendererPtr& audioRenderer,
                            const corvane::AudioRenderOptions& audioOptions,
                            const corvane::VideoRendererPtr& previewRenderer,
                            const corvane::VideoRendererPtr& videoRenderer, const tovmediatypes::FrameRate& frameRate,
                            const boost::rational<long long>& duration);

  // The player of a sequence: the sequence's audio stream as master stream,
  // registered with the audio device and connected, and unless audioOnly
  // the sequence's video stream. Empty when the audio device cannot render
  // the sequence's sample rate. Defined by the engine that plays sequences,
  // not by the framework.
  static Player::Ptr QXSequenceCreate(const boost::shared_ptr<Vistarix::QXSequence>& sequence, bool audioOnly);
};

}  // namespace tovplayer
