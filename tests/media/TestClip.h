// A clip whose size and source description the test sets, standing for a
// clip that has opened its medium.
#pragma once
#include <cstring>

#include <boost/make_shared.hpp>

#include "media/QXClip.h"
#include "tovmediatypes/MediaTypes.h"

class TestClip : public Vistarix::QXClip {
 public:
  TestClip() : QXClip(nullptr, nullptr) {}

  // A clip of the given size; rates in ticks per frame and per sample (0
  // for none).
  static boost::shared_ptr<TestClip> Make(int width, int height, bool audio, bool video, int64_t frameTicks,
                                          int64_t sampleTicks) {
    boost::shared_ptr<TestClip> clip = boost::make_shared<TestClip>();
    clip->mWidth = width;
    clip->mHeight = height;
    QXSourceInfo& s = clip->mSourceInfo;
    s.hasAudio = audio;
    s.hasVideo = video;
    s.frameRate = _QXRate64{frameTicks, tovmediatypes::kTicksPerSecond};
    s.audioSampleRate = _QXRate64{sampleTicks, tovmediatypes::kTicksPerSecond};
    s.duration = _QXTime64{0, 1};
    return clip;
  }

  void GetSourceInfo(QXSourceInfo& info) const override { info = mSourceInfo; }
};
