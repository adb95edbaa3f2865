#include "render/ClipRenderOptions.h"

#include <cmath>

#include "render/ClipRenderer.h"
#include "tovmediatypes/MediaTypes.h"

namespace Vistarix {

long long ClipAudioRenderOptions::GetSampleRate() {
  const tovmediatypes::FrameRate& duration = mOptions.GetSampleRate();
  if (duration.IsUnset() || duration.GetTicks() <= 0) return 0;
  return (long long)(double(tovmediatypes::kTicksPerSecond) / double(duration.GetTicks()));
}

boost::shared_ptr<ClipRenderer> ClipAudioRenderOptions::CreateRenderer(boost::shared_ptr<ClipEntry> entry,
                                                                       boost::shared_ptr<SequenceRenderSession> session,
                                                                       boost::shared_ptr<TrackRenderSession> track,
                                                                       unsigned long requestSize) {
  const boost::shared_ptr<ClipAudioRenderer> renderer(new ClipAudioRenderer(requestSize));
  renderer->CreateRenderer(entry, session, track, mOptions);
  return renderer;
}

long long ClipVideoRenderOptions::GetSampleRate() {
  const boost::rational<long long>& step = mOptions.GetTimeStep();
  if (step.numerator() <= 0 || step.denominator() <= 0) return 0;
  return std::llround(double(step.denominator()) / double(step.numerator()));
}

boost::shared_ptr<ClipRenderer> ClipVideoRenderOptions::CreateRenderer(boost::shared_ptr<ClipEntry> entry,
                                                                       boost::shared_ptr<SequenceRenderSession> session,
                                                                       boost::shared_ptr<TrackRenderSession> track,
                                                                       unsigned long requestSize) {
  const boost::shared_ptr<ClipVideoRenderer> renderer(new ClipVideoRenderer(requestSize));
  renderer->CreateRenderer(entry, session, track, mOptions);
  return renderer;
}

}  // namespace Vistarix
