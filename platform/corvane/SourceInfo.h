// The media link's description of a linkable source.
#pragma once
#include <cstdint>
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

// The time that stands for "no in or out point".
inline RationalTime InvalidRationalTime() { return RationalTime(9223372036854775807LL, 1); }

struct SourceInfo {
  tovcore::filesupport::File mParentProjectFile;
  OmniviaAssetRequestInfo mAssetRequestInfo;
  std::u16string mName;
  std::u16string mMediaProducerDescription;
  tovcore::utility::Guid mID;
  RationalTime mDuration{0, 1};
  tovmediatypes::PixelAspectRatio mPixelAspectRatio;
  int32_t mAlphaChannelType = 1;
  tovcore::geom::RectT<int> mFrameSize;
  tovmediatypes::FrameRate mFrameRate;
  std::vector<tovmediatypes::PixelFormat> mPixelFormatList;
  int32_t mFieldType = 3;
  int32_t mNativeFieldType = 4;
  std::vector<tovmediatypes::AudioChannelDescription> mAudioChannelLayout;
  tovmediatypes::FrameRate mAudioSampleRate;
  tovcore::utility::Guid mInitialContentState;
  bool mHasAudio = false;
  bool mHasVideo = false;
  RationalTime mCurrentTime{0, 1};
  RationalTime mWorkInPoint{0, 1};
  RationalTime mWorkOutPoint{0, 1};
  float mAlphaMatteColorR = 0.0f;
  float mAlphaMatteColorG = 0.0f;
  float mAlphaMatteColorB = 0.0f;
  RationalTime mStartTime{0, 1};
  bool mIsDropFrame = true;
  bool mIsXMPWritable = false;
  RationalTime mInPoint = InvalidRationalTime();
  RationalTime mOutPoint = InvalidRationalTime();
  bool mIsMedia = false;
  bool mSupportsVideoRenderingSessions = false;
  std::string mAppSpecificSourceInfo;
  CapsuleParams mCapsuleParams;
  tovmediatypes::ColorProfile mColorProfile;
};

}  // namespace corvane
