// Options of the media link's video and audio render requests. The link
// reader fills every field the wire carries through the setters; no setter
// checks a range, so the users of the options check what they rely on
// (sizes, downsample factors, sample duration, channel layout).
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/rational.hpp>

#include "corvane/LinkValues.h"
#include "tovcore/Geom.h"
#include "tovmediatypes/MediaTypes.h"
#include "tovmediatypes/PixelFormat.h"

namespace corvane {

// Plain value holder with no locking and no link between fields: setting one never adjusts
// another. A default-made object has zero bounds, an empty format list and downsample factors of
// 1, so a reader that skips a field leaves that default in place.
class VideoRenderOptions {
 public:
  uint32_t GetRenderQuality() const { return mRenderQuality; }
  void SetRenderQuality(uint32_t q) { mRenderQuality = q; }
  int32_t GetFieldType() const { return mFieldType; }
  void SetFieldType(int32_t f) { mFieldType = f; }
  // Bounds as (width, height).
  std::pair<int32_t, int32_t> GetBounds() const { return {mWidth, mHeight}; }
  void SetBounds(int32_t width, int32_t height) {
    mWidth = width;
    mHeight = height;
  }
  // Factors as (x, y), kept apart from the bounds. The bounds are not divided here; the scripted
  // renderer hands both pairs to RenderedFrameSize, which works out the final size.
  std::pair<int32_t, int32_t> GetDownsampleFactor() const { return {mDownsampleX, mDownsampleY}; }
  void SetDownsampleFactor(int32_t x, int32_t y) {
    mDownsampleX = x;
    mDownsampleY = y;
  }
  bool GetRenderBackgroundColor() const { return mRenderBackground; }
  void SetRenderBackgroundColor(bool b) { mRenderBackground = b; }
  // Returns a reference into this object, so it must not outlive the options, and a later
  // SetPixelFormats changes what it shows. The order of the list is kept as given.
  const std::vector<tovmediatypes::PixelFormat>& GetPixelFormats() const { return mPixelFormats; }
  void SetPixelFormats(const std::vector<tovmediatypes::PixelFormat>& f) { mPixelFormats = f; }
  const tovcore::geom::RectT<int>& GetRegionOfInterest() const { return mRegionOfInterest; }
  void SetRegionOfInterest(const tovcore::geom::RectT<int>& r) { mRegionOfInterest = r; }
  const boost::rational<long long>& GetTimeStep() const { return mTimeStep; }
  void SetTimeStep(const boost::rational<long long>& t) { mTimeStep = t; }
  bool GetRenderGuideLayers() const { return mRenderGuideLayers; }
  void SetRenderGuideLayers(bool b) { mRenderGuideLayers = b; }
  bool GetUsePreviewFiles() const { return mUsePreviewFiles; }
  void SetUsePreviewFiles(bool b) { mUsePreviewFiles = b; }
  // UTF-16 text handed on unchanged to other renderers.
  const std::u16string& GetAppSpecificRenderOptionsJSONString() const { return mAppSpecific; }
  void SetAppSpecificRenderOptionsJSONString(const std::u16string& s) { mAppSpecific = s; }
  const tovmediatypes::ColorProfile& GetColorProfile() const { return mColorProfile; }
  void SetColorProfile(const tovmediatypes::ColorProfile& p) { mColorProfile = p; }

  // Compares every field, so a field added to the class must be added here too or two differing
  // requests will count as equal. The format lists compare element by element: the same formats in
  // another order are unequal.
  bool operator==(const VideoRenderOptions& o) const {
    return mRenderQuality == o.mRenderQuality && mFieldType == o.mFieldType && mWidth == o.mWidth &&
           mHeight == o.mHeight && mDownsampleX == o.mDownsampleX && mDownsampleY == o.mDownsampleY &&
           mRenderBackground == o.mRenderBackground && mPixelFormats == o.mPixelFormats &&
           mRegionOfInterest == o.mRegionOfInterest && mTimeStep == o.mTimeStep &&
           mRenderGuideLayers == o.mRenderGuideLayers && mUsePreviewFiles == o.mUsePreviewFiles &&
           mAppSpecific == o.mAppSpecific && mColorProfile == o.mColorProfile;
  }
  bool operator!=(const VideoRenderOptions& o) const { return !(*this == o); }

 private:
  uint32_t mRenderQuality = 0;
  int32_t mFieldType = 0;
  int32_t mWidth = 0, mHeight = 0;
  // Start at 1, the neutral value for a factor, where the bounds start at 0.
  int32_t mDownsampleX = 1, mDownsampleY = 1;
  bool mRenderBackground = false;
  std::vector<tovmediatypes::PixelFormat> mPixelFormats;
  tovcore::geom::RectT<int> mRegionOfInterest;
  // boost::rational keeps its value in lowest terms, so steps set as 2/50 and 1/25 compare equal.
  boost::rational<long long> mTimeStep{0, 1};
  bool mRenderGuideLayers = false;
  bool mUsePreviewFiles = false;
  std::u16string mAppSpecific;
  tovmediatypes::ColorProfile mColorProfile;
};

// The audio counterpart of the video options, again without checks. The start time and the request
// size are not part of it; they go to GetAudioRenderer as separate arguments.
class AudioRenderOptions {
 public:
  // Ticks per sample.
  const tovmediatypes::FrameRate& GetSampleRate() const { return mSampleRate; }
  void SetSampleRate(const tovmediatypes::FrameRate& r) { mSampleRate = r; }
  const std::vector<tovmediatypes::AudioChannelDescription>& GetAudioChannelLayout() const { return mChannels; }
  void SetAudioChannelLayout(const std::vector<tovmediatypes::AudioChannelDescription>& c) { mChannels = c; }
  uint32_t GetRenderQuality() const { return mRenderQuality; }
  void SetRenderQuality(uint32_t q) { mRenderQuality = q; }

  // Channel descriptions compare in order, so swapping two channels makes the options unequal.
  bool operator==(const AudioRenderOptions& o) const {
    return mSampleRate == o.mSampleRate && mChannels == o.mChannels && mRenderQuality == o.mRenderQuality;
  }
  bool operator!=(const AudioRenderOptions& o) const { return !(*this == o); }

 private:
  // Holds a duration, not a frequency: a higher sample rate means fewer ticks. SampleRateHz turns
  // it into hertz and gives 0 while it is unset.
  tovmediatypes::FrameRate mSampleRate;
  std::vector<tovmediatypes::AudioChannelDescription> mChannels;
  uint32_t mRenderQuality = 0;
};

}  // namespace corvane
