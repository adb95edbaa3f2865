/*
 * Answers a session's questions about sample rate and makes the renderer that a ClipMixer keeps
 * for its entry. Both CreateRenderer overrides pass their stored options to one template, which
 * builds the renderer and starts its loading.
 */
#include "render/ClipRenderOptions.h"

#include <cmath>

#include "render/ClipRenderer.h"
#include "tovmediatypes/MediaTypes.h"

namespace Vistarix {

namespace {
// Makes a renderer of one kind and starts it obtaining its media; it must
// be owned by a shared pointer before it registers for the media cache.
template <class Renderer, class Options>
boost::shared_ptr<ClipRenderer> MakeRenderer(unsigned long requestSize, const boost::shared_ptr<ClipEntry>& entry,
                                             const boost::shared_ptr<SequenceRenderSession>& session,
                                             const boost::shared_ptr<TrackRenderSession>& track,
                                             const Options& options) {
  const boost::shared_ptr<Renderer> renderer(new Renderer(requestSize));
  // Needs a non-null entry, which it dereferences at once. The renderer may be ready on return, as
  // with a clip without audio, or only after the media link answers, so users wait with
  // WaitForRendererReady.
  renderer->CreateRenderer(entry, session, track, options);
  return renderer;
}
}  // namespace

long long ClipAudioRenderOptions::GetSampleRate() { return (long long)mOptions.GetSampleRate().GetRate(); }

boost::shared_ptr<ClipRenderer> ClipAudioRenderOptions::CreateRenderer(boost::shared_ptr<ClipEntry> entry,
                                                                       boost::shared_ptr<SequenceRenderSession> session,
                                                                       boost::shared_ptr<TrackRenderSession> track,
                                                                       unsigned long requestSize) {
  // requestSize counts floats of all channels together; ClipLoaded divides it by the channel
  // count, so 65536 for stereo asks for blocks of 32768 frames.
  return MakeRenderer<ClipAudioRenderer>(requestSize, entry, session, track, mOptions);
}

long long ClipVideoRenderOptions::GetSampleRate() {
  const boost::rational<long long>& step = mOptions.GetTimeStep();
  // A zero numerator would make the quotient infinite, which llround cannot represent.
  if (step.numerator() <= 0 || step.denominator() <= 0) return 0;
  // The step is seconds per frame, so the rate is its inverse: 1001/30000 gives 29.97, rounded to
  // 30.
  return std::llround(double(step.denominator()) / double(step.numerator()));
}

boost::shared_ptr<ClipRenderer> ClipVideoRenderOptions::CreateRenderer(boost::shared_ptr<ClipEntry> entry,
                                                                       boost::shared_ptr<SequenceRenderSession> session,
                                                                       boost::shared_ptr<TrackRenderSession> track,
                                                                       unsigned long requestSize) {
  // ClipVideoRenderer ignores the options passed here and builds its own from the clip's size once
  // it is loaded.
  return MakeRenderer<ClipVideoRenderer>(requestSize, entry, session, track, mOptions);
}

}  // namespace Vistarix
