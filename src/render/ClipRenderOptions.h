// The two kinds of clip render options a sequence describes itself with,
// each wrapping a copy of the media link's options of its medium and
// making the clip renderers of that medium.
//
// Shared by the sessions built with them; immutable once made, so any
// thread reads them.
#pragma once
#include <vector>

#include <boost/shared_ptr.hpp>

#include "corvane/RenderOptions.h"
#include "model/ClipRenderOptions.h"

namespace Vistarix {

class ClipAudioRenderOptions : public ClipRenderOptions {
 public:
  // The floats of one media-link block for each channel.
  static constexpr unsigned long kBlockFloatsPerChannel = 32768;

  explicit ClipAudioRenderOptions(const corvane::AudioRenderOptions& options) : mOptions(options) {}

  int GetNumChannels() override { return int(mOptions.GetAudioChannelLayout().size()); }
  // channels x 32768 floats.
  unsigned long GetDataRequestSize() override { return (unsigned long)GetNumChannels() * kBlockFloatsPerChannel; }
  // 254016000000 / the sample duration, truncated; 0 when it is unset or
  // not positive.
  long long GetSampleRate() override;
  boost::shared_ptr<ClipRenderer> CreateRenderer(boost::shared_ptr<ClipEntry> entry,
                                                 boost::shared_ptr<SequenceRenderSession> session,
                                                 boost::shared_ptr<TrackRenderSession> track,
                                                 unsigned long requestSize) override;
  std::vector<tovmediatypes::AudioChannelDescription> GetAudioChannelLayout() override {
    return mOptions.GetAudioChannelLayout();
  }
  const corvane::AudioRenderOptions& GetOptions() const { return mOptions; }

 private:
  const corvane::AudioRenderOptions mOptions;
};

class ClipVideoRenderOptions : public ClipRenderOptions {
 public:
  explicit ClipVideoRenderOptions(const corvane::VideoRenderOptions& options) : mOptions(options) {}

  int GetNumChannels() override { return 1; }
  unsigned long GetDataRequestSize() override { return 4; }
  // Frames a second of the time step, to the nearest whole frame (29.97 is
  // 30); 0 for a time step that is not positive.
  long long GetSampleRate() override;
  boost::shared_ptr<ClipRenderer> CreateRenderer(boost::shared_ptr<ClipEntry> entry,
                                                 boost::shared_ptr<SequenceRenderSession> session,
                                                 boost::shared_ptr<TrackRenderSession> track,
                                                 unsigned long requestSize) override;
  std::vector<tovmediatypes::AudioChannelDescription> GetAudioChannelLayout() override { return {}; }
  const corvane::VideoRenderOptions& GetOptions() const { return mOptions; }

 private:
  const corvane::VideoRenderOptions mOptions;
};

}  // namespace Vistarix
