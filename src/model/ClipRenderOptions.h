// What a render session is built with: the channel count, the data request
// size and the rate of its medium, and the maker of the renderer of each of
// its clip entries. The sequence describes itself with these
// (QXSequence::GetRenderOptions); the render folder, which sits above the
// model, implements them (ClipAudioRenderOptions, ClipVideoRenderOptions)
// and installs the factory through which the sequence makes them
// (QXSequenceRenderFactory).
//
// Shared by the sessions built with them (shared pointers); immutable once
// made, so any thread reads them.
#pragma once
#include <cstdint>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "tovmediatypes/MediaTypes.h"

namespace Vistarix {

class ClipEntry;
class ClipRenderer;
class SequenceRenderSession;
class TrackRenderSession;

class ClipRenderOptions {
 public:
  virtual ~ClipRenderOptions() = default;

  // Audio: the channels of the layout; video: 1.
  virtual int GetNumChannels() = 0;
  // Audio: floats of one media-link block, channels x 32768; video: 4.
  virtual unsigned long GetDataRequestSize() = 0;
  // Audio: samples a second (0 when the rate is unset); video: whole frames
  // a second of the time step.
  virtual long long GetSampleRate() = 0;
  // The renderer of one clip entry of a track of the session.
  virtual boost::shared_ptr<ClipRenderer> CreateRenderer(boost::shared_ptr<ClipEntry> entry,
                                                         boost::shared_ptr<SequenceRenderSession> session,
                                                         boost::shared_ptr<TrackRenderSession> track,
                                                         unsigned long requestSize) = 0;
  // Audio: the layout the media link renders; video: empty.
  virtual std::vector<tovmediatypes::AudioChannelDescription> GetAudioChannelLayout() = 0;
};

}  // namespace Vistarix
