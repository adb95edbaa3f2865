/*
 * Carries a layer's properties and frame to the display, and answers with a header and a pixel
 * address whichever way the frame is held. A frame setter locks mMapMutex, releases the old frame
 * unless its own buffer can be reused, takes over the new properties and sets the mode flag that
 * later tells ReleaseFrame what to undo. Shared memory is only noted at that point; MapLocked maps
 * it when a getter or Map asks. The old frame has to go before the record is replaced, because
 * unmapping goes through the binary data in that record.
 */
#include "model/QXLayerPropertyUpdate.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <typeinfo>

#include "base/VistaroErrorManager.h"
#include "corvane/BinaryReference.h"
#include "model/QXFrameHeader.h"
#include "model/QXLayer.h"
#include "model/QXStillFrame.h"
#include "tovcore/Guid.h"
#include "tovcore/Trace.h"
#include "tovplayer/Frames.h"

namespace Vistarix {

using tovmediatypes::VideoFrameHeader;

namespace {

const void* Address(const void* p) { return p; }

// A float size as whole pixels: NaN and negative sizes give 0, huge ones a
// size whose 4-byte rows still fit 32 bits.
int32_t WholePixels(float size) {
  constexpr float kLargest = 268435456.0f;  // 2^28: rows of 2^30 bytes
  // Written as a negated comparison because every comparison with NaN is false, so NaN ends here
  // as well instead of reaching the integer conversion.
  if (!(size > 0.0f)) return 0;
  return size >= kLargest ? int32_t(kLargest) : int32_t(size);
}

[[noreturn]] void Refuse(const char* why) {
  TOV_TRACE("QXLayerPropertyUpdate", 1, "QXLayerPropertyUpdate: refused a frame: " << why);
  // The text is widened char by char without decoding, so the reasons passed in have to be plain
  // ASCII.
  throw VistarixException(std::u16string(u"QXLayerPropertyUpdate: ") + std::u16string(why, why + std::strlen(why)),
                          true, false);
}

}  // namespace

QXLayerPropertyUpdate::QXLayerPropertyUpdate() {
  TOV_TRACE("QXLayerPropertyUpdate", 6,
            "QXLayerPropertyUpdate::QXLayerPropertyUpdate() (this, mHeaderPtr): (" << Address(this) << ", "
                                                                                   << Address(mHeaderPtr) << ")");
}

QXLayerPropertyUpdate::QXLayerPropertyUpdate(const boost::shared_ptr<QXRootLayer>& root) {
  if (!root) Refuse("no root layer");
  mRootLayerRef = root;
  // A root 1920.7 wide gives 1920 pixels and 7680 row bytes. No pixels are passed, so the row
  // bytes only end up in the header.
  const int32_t w = WholePixels(root->mProperties.Property(kQXWidth));
  const int32_t h = WholePixels(root->mProperties.Property(kQXHeight));
  SetLayerVideoFrameData(1, 1, w, h, 4 * w, nullptr);
  TOV_TRACE("QXLayerPropertyUpdate", 6,
            "QXLayerPropertyUpdate::QXLayerPropertyUpdate() (this, inRootLayerRef): " << Address(this) << ", "
                                                                                      << Address(root.get()));
}

QXLayerPropertyUpdate::QXLayerPropertyUpdate(const boost::shared_ptr<QXRootLayer>& root, uint32_t parNumerator,
                                             uint32_t parDenominator, int32_t width, int32_t height, int32_t rowBytes,
                                             const void* pixels) {
  if (!root) Refuse("no root layer");
  // Setting the GUID before the frame works because the reset to defaults inside
  // SetLayerVideoFrameData leaves it alone.
  mProperties.mFrameGuid = tovcore::utility::Guid::CreateUnique();
  mRootLayerRef = root;
  SetLayerVideoFrameData(parNumerator, parDenominator, width, height, rowBytes, pixels);
  TOV_TRACE("QXLayerPropertyUpdate", 6,
            "QXLayerPropertyUpdate::QXLayerPropertyUpdate() (this, inRootLayerRef, inVideoData): ("
                << Address(this) << ", " << Address(root.get()) << ", " << pixels << ")");
}

QXLayerPropertyUpdate::~QXLayerPropertyUpdate() {
  TOV_TRACE("QXLayerPropertyUpdate", 6,
            "~QXLayerPropertyUpdate (this, mHeaderPtr, mOwnMemory, mIsPCMemory, QXRootLayerRef): ("
                << Address(this) << ", " << Address(mHeaderPtr) << ", " << mOwnMemory << ", " << mIsPCMemory << ", "
                << Address(mRootLayerRef.lock().get()) << ")");
  // Read before ReleaseFrame, which clears the flag. The binary data itself is dropped only
  // afterwards, since the unmapping still needs it.
  const bool shared = mIsPCMemory;
  ReleaseFrame();
  if (shared) mProperties.mBinaryData.reset();
}

// Callers hold mMapMutex, except the destructor, which runs when nobody else uses the update.
// mProperties must still hold the binary data that made the mapping, and that reference is left in
// place for the caller to keep or replace. Calling this with no frame held is harmless.
void QXLayerPropertyUpdate::ReleaseFrame() {
  if (mMappedPtr) {
    if (mProperties.mBinaryData) mProperties.mBinaryData->UnmapFromCurrentProcess(mMappedPtr);
    mMappedPtr = nullptr;
    // Without own memory the header pointed into the block just unmapped, so it must not outlive
    // it.
    if (!mOwnMemory) mHeaderPtr = nullptr;
  }
  // Only a buffer from malloc in SetLayerVideoFrameData is freed here; still, shared and player
  // frames belong to the objects that supplied them.
  if (mOwnMemory && mHeaderPtr) std::free(mHeaderPtr);
  mHeaderPtr = nullptr;
  mAllocSize = -1;
  mVideoFrameData.reset();
  mPlayerFrameHeader = nullptr;
  mPlayerFrameBase = nullptr;
  mOwnMemory = mIsPCMemory = mIsPlayerFrame = mIsStillFrame = mInvalidFrame = false;
}

void QXLayerPropertyUpdate::SetLayerVideoFrameData(uint32_t parNumerator, uint32_t parDenominator, int32_t width,
                                                   int32_t height, int32_t rowBytes, const void* pixels) {
  // All refusals happen before the lock and before any member changes, which is what lets a
  // refused call keep the earlier frame.
  if (width < 0 || height < 0 || rowBytes < 0) Refuse("negative width, height or row bytes");
  if (pixels && int64_t(rowBytes) < 4 * int64_t(width)) Refuse("rows shorter than the width");
  // Computed in 64 bits so that large sizes are caught below instead of wrapping. 1920 x 1080 with
  // 7680 row bytes gives 8294400 pixel bytes, 8294528 with the header.
  const int64_t pixelBytes = pixels ? int64_t(rowBytes) * int64_t(height) : 0;
  const int64_t size = int64_t(VideoFrameHeader::kSize) + pixelBytes;
  if (size > INT32_MAX) Refuse("frame larger than 2^31 - 1 bytes");

  std::lock_guard<std::mutex> lock(mMapMutex);
  // Reuse needs an exact size match. Header-only frames are all 128 bytes, so one replaces another
  // without allocating, whatever their width and height.
  if (!(mOwnMemory && mHeaderPtr && mAllocSize == int32_t(size))) {
    // The new buffer first: a failure leaves nothing dangling.
    void* buffer = std::malloc(size_t(size));
    if (!buffer) {
      ReleaseFrame();
      throw std::bad_alloc();
    }
    ReleaseFrame();
    mHeaderPtr = static_cast<VideoFrameHeader*>(buffer);
    mAllocSize = int32_t(size);
  }
  GetDefaultProperties(mProperties, float(width), float(height));
  // The source must lie outside the frame held before, which may already have been freed at this
  // point.
  if (pixels) std::memcpy(reinterpret_cast<uint8_t*>(mHeaderPtr) + VideoFrameHeader::kSize, pixels, size_t(pixelBytes));
  // ReleaseFrame has cleared this for a new buffer; unless it is set again, the buffer would never
  // be freed.
  mOwnMemory = true;
  TOV_TRACE("QXLayerPropertyUpdate", 6,
            "QXLayerPropertyUpdate::SetLayerVideoFrameData (this, mRootLayerRef, mHeaderPtr, allocSize)(w,h): ("
                << Address(this) << ", " << Address(mRootLayerRef.lock().get()) << ", " << Address(mHeaderPtr) << ", "
                << size << ")(" << width << ", " << height << ")");
  // The header is written for a reused buffer too, because width, height, row bytes or aspect
  // ratio can differ although the total size is the same.
  WriteBGRAFrameHeader(*mHeaderPtr, uint32_t(size), width, height, parNumerator, parDenominator, rowBytes);
}

void QXLayerPropertyUpdate::SetLayerVideoFrameDataAndRootLayer(const boost::shared_ptr<QXRootLayer>& root,
                                                               uint32_t parNumerator, uint32_t parDenominator,
                                                               int32_t width, int32_t height, int32_t rowBytes,
                                                               const void* pixels) {
  // The root is stored before the frame is checked, so it stays replaced even if the frame is
  // refused. Unlike in the constructors, a null root is accepted here.
  mRootLayerRef = root;
  SetLayerVideoFrameData(parNumerator, parDenominator, width, height, rowBytes, pixels);
}

void QXLayerPropertyUpdate::SetLayerProperties(const QXLayerProperties& properties) {
  const int32_t w = WholePixels(properties.Property(kQXWidth));
  const int32_t h = WholePixels(properties.Property(kQXHeight));
  // Row bytes: the width x 4.0, truncated (the same whole-pixel clamping).
  const double width = properties.Property(kQXWidth);
  // A width of 100.5 gives 402 row bytes, although its 100 whole pixels need 400. The cap of 4 x w
  // + 3 keeps a huge width within 32 bits, and NaN fails the comparison and gives 0.
  const int32_t rowBytes = width > 0.0 ? int32_t(std::min(width * 4.0, 4.0 * w + 3.0)) : 0;
  SetLayerVideoFrameData(1, 1, w, h, rowBytes, nullptr);
  // This has to follow the call above, which resets the properties to defaults. Binary data copied
  // in with the record is not mapped, since mIsPCMemory is false for an own frame.
  mProperties = properties;
}

void QXLayerPropertyUpdate::SetLayerVideoFrameDataFromBinaryData(const QXLayerProperties& properties) {
  std::lock_guard<std::mutex> lock(mMapMutex);
  ReleaseFrame();  // unmaps through the binary data that mapped it, before the record replaces it
  mProperties = properties;
  const processcoordination::BinaryReferencePtr& data = mProperties.mBinaryData;
  if (data) {
    const processcoordination::BinaryReference& object = *data;
    if (typeid(object) == typeid(QXStillFrame)) {  // exactly a still frame: a subclass is shared memory
      mMappedPtr = data->MapIntoCurrentProcess();
      mHeaderPtr = static_cast<VideoFrameHeader*>(mMappedPtr);
      mIsStillFrame = true;
      if (mHeaderPtr) {
        if (const char* why = CheckFrameHeader(mHeaderPtr, data->Size())) {
          TOV_TRACE("QXLayerPropertyUpdate", 1, "QXLayerPropertyUpdate: still frame without a usable header: " << why);
          // Only the header is dropped. mMappedPtr stays set, so ReleaseFrame still balances the
          // mapping later.
          mHeaderPtr = nullptr;
          mInvalidFrame = true;
        }
      }
    } else {
      mIsPCMemory = true;  // mapped on first need
    }
  } else {
    TOV_TRACE("QXLayerPropertyUpdate", 1, "QXLayerPropertyUpdate: a record without binary data gives no frame");
  }
  TOV_TRACE("QXLayerPropertyUpdate", 6,
            "QXLayerPropertyUpdate::SetLayerVideoFrameDataFromBinaryData (this, mHeaderPtr, mOwnMemory, "
            "mIsPCMemory)(w,h): ("
                << Address(this) << ", " << Address(mHeaderPtr) << ", " << mOwnMemory << ", " << mIsPCMemory << ")");
}

void QXLayerPropertyUpdate::SetLayerVideoFrameDataFromVideoFrameData(
    const QXLayerProperties& properties, const boost::shared_ptr<tovplayer::VideoFrameData>& frame) {
  std::lock_guard<std::mutex> lock(mMapMutex);
  ReleaseFrame();
  mProperties = properties;
  mVideoFrameData = frame;
  if (frame) {
    // Both pointers are fetched once and kept; mVideoFrameData holds the reference that keeps the
    // frame alive while they are in use.
    mPlayerFrameHeader = frame->GetVideoFrameHeader();
    mPlayerFrameBase = frame->GetVideoFrameBaseAddress();
  }
  // Set for a null frame as well. The getters then return the player pointers, which ReleaseFrame
  // has left null, so the result is no frame.
  mIsPlayerFrame = true;
  TOV_TRACE("QXLayerPropertyUpdate", 6,
            "QXLayerPropertyUpdate::SetLayerVideoFrameDataFromPCVideoFrameData (this, mHeaderPtr, mOwnMemory, "
            "mIsPCMemory)(w,h): ("
                << Address(this) << ", " << Address(mHeaderPtr) << ", " << mOwnMemory << ", " << mIsPCMemory << ")");
}

// The caller must hold mMapMutex. The mutex is not recursive, so the getters call this instead of
// Map.
void QXLayerPropertyUpdate::MapLocked() {
  // A header already present means the mapping is done, so repeated requests cost only this test
  // and the block is mapped once per frame.
  if (!mIsPCMemory || mHeaderPtr || mInvalidFrame || !mProperties.mBinaryData) return;
  processcoordination::BinaryReference& data = *mProperties.mBinaryData;
  void* address = data.MapIntoCurrentProcess();
  if (!address) return;  // tried again on the next request
  if (const char* why = CheckFrameHeader(static_cast<const VideoFrameHeader*>(address), data.Size())) {
    TOV_TRACE("QXLayerPropertyUpdate", 1, "QXLayerPropertyUpdate: shared frame without a usable header: " << why);
    data.UnmapFromCurrentProcess(address);
    mInvalidFrame = true;
    return;
  }
  // Both members are set only after the check has passed, so a rejected block never shows up as a
  // header or gets unmapped twice.
  mMappedPtr = address;
  mHeaderPtr = static_cast<VideoFrameHeader*>(address);
}

void QXLayerPropertyUpdate::Map() {
  std::lock_guard<std::mutex> lock(mMapMutex);
  MapLocked();
}

// The lock covers the lookup, not the use of the result: the pointer is good only until the next
// frame setter or the destruction of the update.
const VideoFrameHeader* QXLayerPropertyUpdate::GetHeader() {
  std::lock_guard<std::mutex> lock(mMapMutex);
  MapLocked();
  return mIsPlayerFrame ? mPlayerFrameHeader : mHeaderPtr;
}

const uint8_t* QXLayerPropertyUpdate::GetBaseAddress() {
  std::lock_guard<std::mutex> lock(mMapMutex);
  MapLocked();
  if (mIsPlayerFrame) return mPlayerFrameBase;
  return FrameBaseAddress(mHeaderPtr);
}

// Goes through GetHeader, so it can map a shared frame and must not be called with mMapMutex held.
bool QXLayerPropertyUpdate::HasPixels() { return FrameHasPixels(GetHeader()); }

void QXLayerPropertyUpdate::GetLayerProperties(QXLayerProperties& properties) const {
  if (const boost::shared_ptr<QXRootLayer> root = mRootLayerRef.lock()) properties = root->mProperties;
}

void QXLayerPropertyUpdate::CopyLayerPropertiesToLayer(const boost::shared_ptr<QXLayer>& layer) const {
  if (!layer) return;
  // Only the slots whose bits differ are stored. The render thread applies
  // every frame's update to the shared layer tree, while the model's threads
  // read slots that the updates carry unchanged (the root's scene size, read
  // by the streams that build the next frames): rewriting those with the same
  // value would race with each such read.
  float* to = layer->mProperties.Slots();
  const float* from = mProperties.Slots();
  // Comparing bits instead of values means an unchanged NaN is not rewritten, while a change from
  // 0.0 to -0.0 is still stored.
  for (size_t i = 0; i < kQXSlotCount; ++i)
    if (std::memcmp(&to[i], &from[i], sizeof(float)) != 0) to[i] = from[i];
  TOV_TRACE("QXLayerPropertyUpdate", 6,
            "QXLayerPropertyUpdate::CopyLayerPropertiesToLayer(this, mOwnMemory, mIsPCMemory)(w,h): ("
                << Address(this) << ", " << mOwnMemory << ", " << mIsPCMemory << ", " << mIsPlayerFrame << ")");
}

void QXLayerPropertyUpdate::DumpLayerPropertyUpdate() const {
  TOV_TRACE("QXLayer", 6, "----LayerPropertyUpdate ----<" << mProperties.mName << ">");
  mProperties.DumpProperties(" ");
}

}  // namespace Vistarix
