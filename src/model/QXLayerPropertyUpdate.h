// Per-frame update of one layer: a copy of the layer's properties and the
// frame the layer shows, carried from whoever rendered it to the display.
//
// The frame is held in exactly one of four ways, each released differently:
//   own memory     a header (and pixels) this update allocated;
//   still frame    the properties' binary data is exactly a QXStillFrame,
//                  whose buffer is used in place;
//   shared memory  any other binary data, mapped on the first GetHeader or
//                  GetBaseAddress and unmapped when the update goes; its
//                  header is checked against the block before use, and a
//                  header that does not fit counts as no frame;
//   player frame   a tovplayer::VideoFrameData kept alive by the update.
// Every frame setter first releases the frame held before.
//
// For the display: GetHeader() and GetBaseAddress() answer null when there is
// no frame; a header without pixels (HasPixels() false, total size 128) still
// gives the layer's size.
//
// Owned by the layer transaction that carries it (shared pointer). Filled on
// one thread, then read by one (the render thread); mMapMutex guards the
// mapping, so that a dump on another thread cannot map twice.
#pragma once
#include <cstdint>
#include <mutex>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "model/QXLayerProperties.h"
#include "tovmediatypes/VideoFrameHeader.h"

namespace tovplayer {
class VideoFrameData;
}

namespace Vistarix {

class QXLayer;
class QXRootLayer;

class QXLayerPropertyUpdate {
 public:
  // No root, no frame, new properties.
  QXLayerPropertyUpdate();
  // A header-only frame of the root's size (truncated to whole pixels).
  // Throws VistarixException for a null root.
  explicit QXLayerPropertyUpdate(const boost::shared_ptr<QXRootLayer>& root);
  // A copy of the pixels (rowBytes x height bytes) under a fresh frame GUID,
  // so that the display treats them as new content. Throws as
  // SetLayerVideoFrameData does, and for a null root.
  QXLayerPropertyUpdate(const boost::shared_ptr<QXRootLayer>& root, uint32_t parNumerator, uint32_t parDenominator,
                        int32_t width, int32_t height, int32_t rowBytes, const void* pixels);
  ~QXLayerPropertyUpdate();
  QXLayerPropertyUpdate(const QXLayerPropertyUpdate&) = delete;
  QXLayerPropertyUpdate& operator=(const QXLayerPropertyUpdate&) = delete;

  // Resets the properties to the defaults for the size (name, binary data and
  // frame GUID stay) and makes an own 8-bit BGRA frame: 128 header bytes,
  // followed by a copy of rowBytes x height bytes of `pixels` when given.
  // An own buffer of the same size is reused. Throws VistarixException when
  // width, height or rowBytes is negative, when rowBytes < 4 x width with
  // pixels, or when the frame would exceed 2^31 - 1 bytes; the update then
  // holds the frame it had. On an allocation failure it holds no frame.
  void SetLayerVideoFrameData(uint32_t parNumerator, uint32_t parDenominator, int32_t width, int32_t height,
                              int32_t rowBytes, const void* pixels);
  void SetLayerVideoFrameDataAndRootLayer(const boost::shared_ptr<QXRootLayer>& root, uint32_t parNumerator,
                                          uint32_t parDenominator, int32_t width, int32_t height, int32_t rowBytes,
                                          const void* pixels);
  // A header-only own frame of the record's size (a NaN, negative or huge
  // size counts as 0 or its largest value), then a complete copy of the record.
  void SetLayerProperties(const QXLayerProperties& properties);
  // A complete copy of the record, whose binary data becomes the frame
  // without copying (still frame or shared memory). A record without binary
  // data leaves the update with no frame.
  void SetLayerVideoFrameDataFromBinaryData(const QXLayerProperties& properties);
  // A complete copy of the record and the player's frame, kept alive.
  void SetLayerVideoFrameDataFromVideoFrameData(const QXLayerProperties& properties,
                                                const boost::shared_ptr<tovplayer::VideoFrameData>& frame);

  // Maps a shared-memory frame on first need (retried after a null mapping).
  void Map();
  const tovmediatypes::VideoFrameHeader* GetHeader();
  // The first pixel: header + 128, plus the extra offset for version 6.
  const uint8_t* GetBaseAddress();
  // Whether the frame carries pixels (a header whose total size exceeds 128).
  bool HasPixels();

  // A complete copy of the root layer's properties; unchanged when the root has gone.
  void GetLayerProperties(QXLayerProperties& properties) const;
  // Copies the 29 float slots onto the layer; its name, flags, binary data and
  // frame GUID stay.
  void CopyLayerPropertiesToLayer(const boost::shared_ptr<QXLayer>& layer) const;
  void DumpLayerPropertyUpdate() const;

  const QXLayerProperties& GetProperties() const { return mProperties; }
  // The properties as drawing reads them; the frame held is not touched.
  QXLayerProperties& GetMutableProperties() { return mProperties; }
  bool IsOwnMemory() const { return mOwnMemory; }
  bool IsStillFrame() const { return mIsStillFrame; }
  bool IsPCMemory() const { return mIsPCMemory; }
  bool IsPlayerFrame() const { return mIsPlayerFrame; }
  int32_t GetAllocSize() const { return mAllocSize; }

  // Drawing defaults: flags false except masks-to-bounds, opacity 1, angle,
  // z, origin, centre and size 0, background (0, 0, 0, 0), identity
  // transform. Name, binary data and frame GUID are kept.
  static void GetDefaultProperty(QXLayerProperties& properties);
  // The same, with the centre at (width / 2, height / 2) and the given size.
  static void GetDefaultProperties(QXLayerProperties& properties, float width, float height);

 private:
  // Unmaps, frees or drops the frame held, whichever way it came, and clears
  // every mode flag.
  void ReleaseFrame();
  void MapLocked();

  boost::weak_ptr<QXRootLayer> mRootLayerRef;
  tovmediatypes::VideoFrameHeader* mHeaderPtr = nullptr;
  int32_t mAllocSize = -1;
  bool mOwnMemory = false;
  bool mIsPCMemory = false;
  bool mIsPlayerFrame = false;
  QXLayerProperties mProperties;
  boost::shared_ptr<tovplayer::VideoFrameData> mVideoFrameData;
  const tovmediatypes::VideoFrameHeader* mPlayerFrameHeader = nullptr;
  const uint8_t* mPlayerFrameBase = nullptr;
  bool mIsStillFrame = false;
  void* mMappedPtr = nullptr;
  // A shared-memory header that failed its check; not mapped again.
  bool mInvalidFrame = false;
  std::mutex mMapMutex;
};
using QXLayerPropertyUpdatePtr = boost::shared_ptr<QXLayerPropertyUpdate>;

}  // namespace Vistarix
