// The framework's video stream of a media clip: its stream thread keeps the
// frames of the clip's normal video renderer from the clock on, about 1.5
// seconds of them, in a ring; a frame shown on demand (stopped, positioned,
// scrubbing) comes from the preview renderer when there is one. Each frame's
// data is the rendered frame block itself, mapped, never copied. The
// stream's units are the frame duration's rational: a time scale and a
// sample size of one frame.
//
// Held through Ptr. Any thread: the ring's mutex guards the slots; the
// stream thread assigns them, the link's threads fill them (prepared
// outside the lock, handed over under it), the display reads them.
#pragma once
#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "corvane/MediaSource.h"
#include "tovmediatypes/MediaTypes.h"
#include "tovplayer/Frames.h"
#include "tovplayer/ClipStream.h"
#include "tovplayer/PlaybackStream.h"
#include "tovplayer/VideoDisplaySource.h"

namespace tovplayer {

// A rendered frame block (the 128-byte frame header, then the pixels) as
// frame data, mapped for as long as the data lives.
class LinkFrameData : public VideoFrameData {
 public:
  // Empty, with a trace, when the block is not a frame block whose pixels
  // lie inside it.
  static boost::shared_ptr<LinkFrameData> Wrap(const processcoordination::BinaryReferencePtr& block);
  ~LinkFrameData() override;
  const tovmediatypes::VideoFrameHeader* GetVideoFrameHeader() const override { return mHeader; }
  const uint8_t* GetVideoFrameBaseAddress() const override;
  void Reset() override {}

 private:
  LinkFrameData(const processcoordination::BinaryReferencePtr& block, void* address)
      : mBlock(block), mAddress(address), mHeader(static_cast<const tovmediatypes::VideoFrameHeader*>(address)) {}
  processcoordination::BinaryReferencePtr mBlock;
  void* mAddress;
  const tovmediatypes::VideoFrameHeader* mHeader;
};

class ClipVideoStream : public ClipStream, public VideoDisplaySource {
 public:
  static constexpr double kPrefetchSeconds = 1.5;
  static constexpr int64_t kMaxSlots = 90;

  // `frameDuration` is one frame in ticks (set and positive); `duration` in seconds.
  ClipVideoStream(const corvane::VideoRendererPtr& preview, const corvane::VideoRendererPtr& normal,
                  const tovmediatypes::FrameRate& frameDuration, const boost::rational<long long>& duration);
  ~ClipVideoStream() override;

  void Process() override;
  bool GetDisplayFrame(int64_t frame, boost::shared_ptr<VideoFrameData>* out) override;
  // The frame at the stream's position, from the preview renderer (the
  // normal one without it); the time handed back is that frame's.
  bool RenderFrame(const boost::rational<int64_t>& time, const RenderFrameCallback& callback) override;
  int64_t GetSlotCount() const;
  // A frame's time in seconds of the clip.
  boost::rational<long long> FrameTime(int64_t frame) const;

 private:
  struct Ring;
  ClipVideoStream(const corvane::VideoRendererPtr& preview, const corvane::VideoRendererPtr& normal,
                  const tovmediatypes::FrameRate& frameDuration, const boost::rational<long long>& duration,
                  const boost::shared_ptr<Ring>& ring);
  const corvane::VideoRendererPtr mPreview;
  const corvane::VideoRendererPtr mNormal;
  boost::shared_ptr<Ring> mRing;
};

}  // namespace tovplayer
