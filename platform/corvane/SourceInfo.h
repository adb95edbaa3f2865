// The media link's description of a linkable source.
#pragma once
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <boost/rational.hpp>

#include "corvane/LinkValues.h"
#include "tovcore/File.h"
#include "tovcore/Geom.h"
#include "tovcore/Guid.h"
#include "tovmediatypes/MediaTypes.h"
#include "tovmediatypes/PixelFormat.h"

namespace corvane {

using RationalTime = boost::rational<long long>;

// The time that stands for "no in or out point": the largest numerator
// over 1. Peers see it in every source description the engine writes
// ({"value": 9223372036854775807, "scale": 1}).
inline const RationalTime kInvalidRationalTime{std::numeric_limits<long long>::max(), 1};
// Returns a copy, so a caller can change its result without touching the shared constant.
inline RationalTime InvalidRationalTime() { return kInvalidRationalTime; }

// A value type; each field is named after its JSON key.
struct SourceInfo {
  // Takes part in comparison by its full path alone, so other state of the File object does not
  // make two descriptions differ.
  tovcore::filesupport::File mParentProjectFile;
  OmniviaAssetRequestInfo mOmniviaAssetRequestInfo;
  std::u16string mName;
  std::u16string mMediaProducerDescription;
  tovcore::utility::Guid mID;
  RationalTime mDuration{0, 1};
  tovmediatypes::PixelAspectRatio mPixelAspectRatio;
  int32_t mAlphaChannelType = 1;
  tovcore::geom::RectT<int> mFrameSize;
  tovmediatypes::FrameRate mFrameRate;  // unset: the largest tick count
  std::vector<tovmediatypes::PixelFormat> mPixelFormatList;
  int32_t mFieldType = 3;
  // Held separately from mFieldType and with another default, 4 against 3; setting one does not
  // change the other.
  int32_t mNativeFieldType = 4;
  std::vector<tovmediatypes::AudioChannelDescription> mAudioChannelLayout;
  tovmediatypes::FrameRate mAudioSampleRate;  // ticks per sample; unset as above
  tovcore::utility::Guid mInitialContentState;
  // Nothing in this struct ties these flags to the lists above: filling mAudioChannelLayout or
  // mPixelFormatList leaves both false until the caller sets them.
  bool mHasAudio = false;
  bool mHasVideo = false;
  // This time and the two work points start at zero, a real time, while mInPoint and mOutPoint
  // start at kInvalidRationalTime.
  RationalTime mCurrentTime{0, 1};
  RationalTime mWorkInPoint{0, 1};
  RationalTime mWorkOutPoint{0, 1};
  float mAlphaMatteColorR = 0.0f;
  float mAlphaMatteColorG = 0.0f;
  float mAlphaMatteColorB = 0.0f;
  RationalTime mStartTime{0, 1};
  bool mIsDropFrame = true;
  bool mIsXMPWritable = false;
  // Test for an unset point by comparing with kInvalidRationalTime, since zero is a usable in
  // point. Do that before any arithmetic: adding 1/1 to the largest numerator overflows long long.
  RationalTime mInPoint = kInvalidRationalTime;
  RationalTime mOutPoint = kInvalidRationalTime;
  bool mIsMedia = false;
  bool mSupportsVideoRenderingSessions = false;
  std::string mAppSpecificSourceInfo;  // UTF-8
  CapsuleParams mCapsuleParams;
  tovmediatypes::ColorProfile mColorProfile;
};

// Field by field; files compare by path, colour profiles by content.
inline bool operator==(const SourceInfo& a, const SourceInfo& b) {
  // A new field has to be added here as well, or descriptions that differ only in it compare
  // equal. Times compare by value, because boost::rational keeps its fractions reduced: 2/50
  // equals 1/25. The matte colours compare exactly, without a tolerance, and a NaN in one makes a
  // description unequal even to itself.
  return a.mParentProjectFile.GetFullPath() == b.mParentProjectFile.GetFullPath() &&
         a.mOmniviaAssetRequestInfo == b.mOmniviaAssetRequestInfo && a.mName == b.mName &&
         a.mMediaProducerDescription == b.mMediaProducerDescription && a.mID == b.mID && a.mDuration == b.mDuration &&
         a.mPixelAspectRatio == b.mPixelAspectRatio && a.mAlphaChannelType == b.mAlphaChannelType &&
         a.mFrameSize == b.mFrameSize && a.mFrameRate == b.mFrameRate && a.mPixelFormatList == b.mPixelFormatList &&
         a.mFieldType == b.mFieldType && a.mNativeFieldType == b.mNativeFieldType &&
         a.mAudioChannelLayout == b.mAudioChannelLayout && a.mAudioSampleRate == b.mAudioSampleRate &&
         a.mInitialContentState == b.mInitialContentState && a.mHasAudio == b.mHasAudio && a.mHasVideo == b.mHasVideo &&
         a.mCurrentTime == b.mCurrentTime && a.mWorkInPoint == b.mWorkInPoint && a.mWorkOutPoint == b.mWorkOutPoint &&
         a.mAlphaMatteColorR == b.mAlphaMatteColorR && a.mAlphaMatteColorG == b.mAlphaMatteColorG &&
         a.mAlphaMatteColorB == b.mAlphaMatteColorB && a.mStartTime == b.mStartTime &&
         a.mIsDropFrame == b.mIsDropFrame && a.mIsXMPWritable == b.mIsXMPWritable && a.mInPoint == b.mInPoint &&
         a.mOutPoint == b.mOutPoint && a.mIsMedia == b.mIsMedia &&
         a.mSupportsVideoRenderingSessions == b.mSupportsVideoRenderingSessions &&
         a.mAppSpecificSourceInfo == b.mAppSpecificSourceInfo && a.mCapsuleParams == b.mCapsuleParams &&
         a.mColorProfile == b.mColorProfile;
}
// Defined as the negation, so the two operators cannot disagree when fields are added.
inline bool operator!=(const SourceInfo& a, const SourceInfo& b) { return !(a == b); }

}  // namespace corvane
