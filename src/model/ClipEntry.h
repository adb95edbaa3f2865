// One clip placed on a track of a sequence: where it lies on the sequence's
// time line, which part of it is used, the media it plays, the layer's
// properties at rest and one keyframe list per animated property.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <vistarix/VistaroModelTypes.h>

#include "model/Keyframe.h"
#include "model/QXLayerProperties.h"
#include "tovcore/Guid.h"

namespace Vistarix {

class QXBaseSequence;

// Bits of ClipEntry::mKind: which render sessions use the entry.
enum : uint32_t {
  kQXClipEntryAudio = 1,
  kQXClipEntryVideo = 2,
  kQXClipEntryAnimationOnly = 4,  // a video entry without media of its own
};

class ClipEntry {
 public:
  ClipEntry(const ClipEntry&) = delete;
  ClipEntry& operator=(const ClipEntry&) = delete;
  ~ClipEntry() = default;

  // An entry whose media is the file registered under mediaGuid; no clip.
  static boost::shared_ptr<ClipEntry> Create(const tovcore::utility::Guid& mediaGuid, const QXTrackClipInfo* info,
                                             const QXLayerProperties& properties, uint32_t kind);
  // An entry playing `clip`, which may be empty (an animated layer).
  static boost::shared_ptr<ClipEntry> Create(const boost::shared_ptr<QXBaseSequence>& clip, const QXTrackClipInfo* info,
                                             const QXLayerProperties& properties, uint32_t kind);

  void Initialize(const boost::shared_ptr<QXBaseSequence>& clip, const tovcore::utility::Guid& mediaGuid,
                  const tovcore::utility::Guid& entryGuid, const QXTrackClipInfo* info,
                  const QXLayerProperties& properties, uint32_t kind);
  // Appends one keyframe to the list of the record's type; types outside the
  // known ones (10, 0, 14...) and records with a zero time scale add nothing.
  void CreateKeyframe(const QXKeyframe& record, const QXAnimationControlPoints& points);

  static void InterpolateScalar(const std::vector<KeyframeScalar>& keys, int64_t tick, QXPropertyIndex index,
                                QXLayerProperties& properties);
  // `index` is not used: each key's own first slot decides.
  static void InterpolateVector(const std::vector<KeyframeVector>& keys, int64_t tick, QXPropertyIndex index,
                                QXLayerProperties& properties);

  // The layer's properties at a clip-local tick (negative ticks count as 0).
  void InterpolateVideoChannelsAtTime(int64_t tick, QXLayerProperties& properties) const;
  // Multiplies the values of one property's keys (index 0-8; others do
  // nothing). Must happen before any render session reads the entry.
  void ScaleKeyframes(QXPropertyIndex index, float factor);
  // Traces the entry on "DumpTracks", level 6.
  void DumpKeyframe() const;

  // A record time value / scale as ticks: (254016000000 / scale) x value, the
  // division first. False when the scale is 0 or the product does not fit;
  // *ticks is then 0 (scale 0) or the nearest 64-bit value.
  static bool RecordTimeToTicks(int64_t value, int64_t scale, int64_t* ticks);
  // Checks a host's record: a keyframe count of 0 to 128, non-zero scales and
  // times (start + in, start + out included) that fit in 64-bit ticks. On
  // failure says why.
  static bool ValidateTrackClipInfo(const QXTrackClipInfo* info, std::string* why);

  // The media clip the entry plays (the media folder's QXClip), known here as
  // the playable object it is; empty for entries made from a GUID and for
  // animation-only entries. For a managed entry the clip media cache sets
  // and resets it while render threads may read it: it is exchanged with
  // boost::atomic_store, and such readers take it with boost::atomic_load.
  boost::shared_ptr<QXBaseSequence> mClip;
  tovcore::utility::Guid mGuid;
  tovcore::utility::Guid mMediaGuid;
  int64_t mStartTime = 0;
  int64_t mInTime = 0;
  int64_t mOutTime = 0;
  int64_t mSequenceInTime = 0;
  int64_t mSequenceOutTime = 0;
  bool mManagedContent = false;
  bool mHeadsUpDisplay = false;
  QXLayerProperties mInitialProperties;
  std::vector<KeyframeScalar> mVolumeKeys;
  std::vector<KeyframeScalar> mOpacityKeys;
  std::vector<KeyframeScalar> mCenterXKeys;
  std::vector<KeyframeScalar> mCenterYKeys;
  std::vector<KeyframeScalar> mTopLeftOriginXKeys;
  std::vector<KeyframeScalar> mTopLeftOriginYKeys;
  std::vector<KeyframeScalar> mWidthKeys;
  std::vector<KeyframeScalar> mHeightKeys;
  std::vector<KeyframeVector> mTransform3DKeys;
  std::vector<KeyframeScalar> mZPositionKeys;
  std::vector<KeyframeVector> mBackgroundColorKeys;
  std::vector<KeyframeScalar> mAngleKeys;
  uint32_t mKind = 0;
  // The numbers of the clip media cache's latest media and look loads for
  // the entry; all ones until one is started. Written and read by the cache
  // alone, under its process-wide lock.
  uint64_t mMediaLoadNumber = ~uint64_t(0);
  uint64_t mLookLoadNumber = ~uint64_t(0);

 private:
  ClipEntry() = default;
  std::vector<KeyframeScalar>* ScalarList(QXKeyframeType type);
};

}  // namespace Vistarix
