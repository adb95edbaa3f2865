// What the player does with a picture: a frame of the framework's display
// callback, the host's poster image, or the last frame drawn again. Each
// becomes a layer transaction that the surface draws.
#include <cstring>
#include <vector>

#include "base/KroffTypes.h"
#include "model/QXBaseSequence.h"
#include "model/QXOutputOptions.h"
#include "player/QXPlayer.h"
#include "render/QXSequencePlayerPacket.h"
#include "tovcore/Trace.h"

namespace Vistarix {

void QXPlayer::RenderOnSurface(const QXLayerTransactionPtr& transaction, const QXInterpolatorPtr& interpolator,
                               bool playing) {
  // Through the gate: once closed, the surface no longer draws into the host's view.
  if (!EnterSurfaceUse()) return;
  // Leaves the gate on every way out, an exception included; otherwise Close would wait for this
  // thread forever.
  const SurfaceUseExit exit{this};
  // With view updates off or no display the picture is dropped without a word to the caller, which
  // can still keep it as the last frame for a later redraw.
  if (mViewUpdatesEnabled.load() && HasDisplay()) mSurface->RenderLayerTree(transaction, interpolator, playing);
}

void QXPlayer::DrawNextFrameFromSource(const boost::shared_ptr<tovplayer::VideoFrameDisplayInfo>& info,
                                       const QXInterpolatorPtr& interpolator, const tovcore::utility::Guid& bindGuid,
                                       int64_t frameNumber) {
  if (!info || !interpolator) return;
  // The display thread must not wait for a bind or a change of options, so when another thread
  // holds the draw mutex this frame is skipped. The lock is then kept to the end, so neither can
  // change the player halfway through the frame.
  std::unique_lock<std::mutex> draw(mDrawMutex, std::try_to_lock);
  if (!draw.owns_lock()) return;
  const boost::shared_ptr<QXBaseSequence> media = GetBoundMedia();
  {
    std::lock_guard<std::mutex> lock(mBoundMutex);
    // A frame still on its way from an earlier bind carries that bind's guid and is dropped here,
    // so it cannot appear over the new media.
    if (!media || !(bindGuid == mBindGuid)) return;
  }
  if (!mSynchronizer->HasVideo()) {
    // Without video there is no picture to show, so the poster stands in, and only as long as no
    // last frame is kept.
    DisplayPosterFrame(false);
  } else {
    bool wrapped = false;
    const QXLayerTransactionPtr transaction = PrepareTransaction(*info, frameNumber, &wrapped);
    if (transaction && transaction->mRootLayer) {
      UpdateRootLayerProperties(transaction, wrapped);
      const bool halfWidth = media->GetHorizontalHalfWidth();
      // The root is touched only when the flag differs, which spares a copy for most sequences
      // that already agree. The transaction itself is already private to this showing, so pointing
      // it at another root does not alter the packet's. A wrapped root was made just now and can
      // be changed in place.
      if (transaction->mRootLayer->mProperties.mHorizontalHalfWidth != halfWidth) {
        // A sequence's root is its own: the flag goes onto the copy drawn here.
        if (!wrapped) transaction->mRootLayer = boost::make_shared<QXRootLayer>(*transaction->mRootLayer);
        transaction->mRootLayer->mProperties.mHorizontalHalfWidth = halfWidth;
      }
      RenderOnSurface(transaction, interpolator, mSynchronizer->GetPlaying());
      // Kept even when RenderOnSurface drew nothing, so that a later redraw has the newest frame.
      // From here on the poster is held back until ResetLastFrame.
      SetLastFrame(transaction, interpolator);
    }
  }
  // Reached by the poster and the video path alike, even when no transaction could be made, but
  // not by the early returns above.
  mSynchronizer->FinishTiming();
}

// Gives an empty pointer when the packet has no transaction or the picture has no header; the
// caller then draws nothing. `wrapped` turns true only for a plain picture given a root here, and
// decides whether the root may be resized and changed in place.
QXLayerTransactionPtr QXPlayer::PrepareTransaction(const tovplayer::VideoFrameDisplayInfo& info, int64_t frameNumber,
                                                   bool* wrapped) {
  QXLayerTransactionPtr transaction;
  *wrapped = false;
  // The cast of a null frame gives null as well, so a display info without frame data takes the
  // plain picture path.
  if (const auto* packet = dynamic_cast<const QXSequencePlayerPacket*>(info.mFrameData.get())) {
    if (!packet->mTransaction) return transaction;
    // The framework may show the same packet again while the render thread
    // still reads it: the figures of this showing go into a copy.
    transaction = boost::make_shared<QXLayerTransaction>(*packet->mTransaction);
  } else {
    // The header given with the display info comes first; the frame's own is asked for only when
    // that one is null.
    const tovmediatypes::VideoFrameHeader* header =
        info.mHeader ? info.mHeader : (info.mFrameData ? info.mFrameData->GetVideoFrameHeader() : nullptr);
    if (!header) return transaction;
    // These are the stored dimensions, before any correction for pixel shape;
    // UpdateRootLayerProperties replaces them afterwards.
    const float w = float(header->boundsRight), h = float(header->boundsBottom);
    const QXRootLayerPtr root = boost::make_shared<QXRootLayer>("root", w, h);
    root->mFrameNumber = frameNumber;
    root->mFitToSurface = true;
    const auto update = boost::make_shared<QXLayerPropertyUpdate>(root);
    QXLayerProperties properties;
    properties.mName = "root";
    QXLayerPropertyUpdate::GetDefaultProperties(properties, w, h);
    properties.mFrameGuid = tovcore::utility::Guid::CreateUnique();
    update->SetLayerVideoFrameDataFromVideoFrameData(properties, info.mFrameData);
    transaction = QXLayerTransaction::Create(root);
    // The update must go in under the name "root", because UpdateRootLayerProperties finds it by
    // that name.
    transaction->AddUpdate("root", update);
    // The media is held weakly and may be gone by now; the transaction then keeps the factor it
    // was created with.
    if (const boost::shared_ptr<QXBaseSequence> media = GetBoundMedia())
      transaction->mYDownSampleFactor = media->GetYDownSampleFactor();
    *wrapped = true;
  }
  transaction->mFrameNumber = frameNumber;
  transaction->mFrameRate = mSynchronizer->GetPlayRate();
  transaction->mFramesDropped = mSynchronizer->GetFramesDropped();
  return transaction;
}

void QXPlayer::GetPixelAspectRatioCorrectionDimensions(const tovmediatypes::VideoFrameHeader& header, int32_t& width,
                                                       int32_t& height) {
  int64_t num = header.parNumerator, den = header.parDenominator;
  // A ratio with a zero in it counts as square pixels, which also keeps the division below from
  // dividing by zero.
  if (num == 0 || den == 0) num = den = 1;
  // Only the width is stretched, and it is multiplied in 64 bits before dividing so that the
  // product cannot overflow. A 1440 by 1080 picture with a ratio of 4:3 becomes 1920 by 1080; 720
  // at 10:11 gives 654, the fraction cut off.
  width = int32_t(int64_t(header.boundsRight) * num / den);
  height = header.boundsBottom;
}

void QXPlayer::UpdateRootLayerProperties(const QXLayerTransactionPtr& transaction, bool wrapped) {
  if (!transaction || !wrapped || !transaction->mRootLayer) return;
  const QXLayerPropertyUpdatePtr update = transaction->FindUpdate("root");
  if (!update) return;
  const tovmediatypes::VideoFrameHeader* header = update->GetHeader();
  if (!header) return;
  int32_t w = 0, h = 0;
  GetPixelAspectRatioCorrectionDimensions(*header, w, h);
  QXLayerProperties& properties = update->GetMutableProperties();
  // The update and the root layer both carry size and centre, so both get the same figures;
  // changing one alone would leave them at odds. For 1920 by 1080 the centre is 960, 540.
  properties.Property(kQXWidth) = float(w);
  properties.Property(kQXHeight) = float(h);
  properties.Property(kQXCenterX) = float(w) * 0.5f;
  properties.Property(kQXCenterY) = float(h) * 0.5f;
  QXLayerProperties& root = transaction->mRootLayer->mProperties;
  root.Property(kQXWidth) = float(w);
  root.Property(kQXHeight) = float(h);
  root.Property(kQXCenterX) = float(w) * 0.5f;
  root.Property(kQXCenterY) = float(h) * 0.5f;
}

// ---- the last frame and the poster ----

void QXPlayer::SetLastFrame(const QXLayerTransactionPtr& transaction, const QXInterpolatorPtr& interpolator) {
  // Both are assigned under one lock, so a redraw on another thread cannot pair a new picture with
  // the old interpolator.
  std::lock_guard<std::mutex> lock(mLastFrameMutex);
  mLastTransaction = transaction;
  mLastInterpolator = interpolator;
}

void QXPlayer::ResetLastFrame() {
  // Declared before the lock so that they are destroyed after it is released: a last reference to
  // a picture is then freed outside the mutex. With the last frame gone, the poster may show
  // again.
  QXLayerTransactionPtr transaction;
  QXInterpolatorPtr interpolator;
  std::lock_guard<std::mutex> lock(mLastFrameMutex);
  transaction.swap(mLastTransaction);
  interpolator.swap(mLastInterpolator);
}

bool QXPlayer::RedrawSameVideoFrame() {
  QXLayerTransactionPtr transaction;
  QXInterpolatorPtr interpolator;
  {
    std::lock_guard<std::mutex> lock(mLastFrameMutex);
    transaction = mLastTransaction;
    interpolator = mLastInterpolator;
  }
  // Nothing has been drawn since the start or the last reset, so there is nothing to repeat.
  if (!transaction) return false;
  // Its root figures were set when it was first drawn; the render thread may
  // still be reading them, so the transaction goes again unchanged.
  RenderOnSurface(transaction, interpolator, false);
  return true;
}

bool QXPlayer::DisplayPosterFrame(bool) {
  QXLayerTransactionPtr poster, last;
  QXInterpolatorPtr interpolator;
  {
    std::lock_guard<std::mutex> lock(mLastFrameMutex);
    poster = mPosterTransaction;
    interpolator = mPosterInterpolator;
    last = mLastTransaction;
  }
  // The poster gives way to any kept frame. A poster without an interpolator is not shown either.
  if (!poster || !interpolator || last) return false;
  // Its root figures were set when it was made (an earlier showing may still
  // be on the render thread).
  RenderOnSurface(poster, interpolator, false);
  // True means the poster was the picture to show, not that it reached the surface: the gate or
  // disabled view updates may have stopped it.
  return true;
}

void QXPlayer::Redraw() {
  // The poster refuses when a last frame exists, so the last frame wins when both are there; with
  // neither, nothing is drawn.
  if (!DisplayPosterFrame(false)) RedrawSameVideoFrame();
}

void QXPlayer::UpdateLastFrame() { Redraw(); }

void QXPlayer::UpdateLastFrameWithInterpolator(const QXInterpolatorPtr& interpolator) {
  {
    std::lock_guard<std::mutex> lock(mLastFrameMutex);
    // Only the last frame takes the new interpolator; a poster, when that is what gets drawn,
    // keeps its own.
    mLastInterpolator = interpolator;
  }
  Redraw();
}

void QXPlayer::SetPosterImage(const _QXGetFrameNotifyData* record) {
  TOV_TRACE("QXPlayer", 6, "SetPosterImage()");
  boost::shared_ptr<_QXOutputOptions> own;
  {
    std::lock_guard<std::mutex> lock(mBoundMutex);
    own = mOutputOptions;
  }
  // The media's options are left empty on purpose of the call: the poster takes only the player's
  // own look, unlike video frames, whose interpolator combines both.
  SetPosterImage(record, QXInterpolator::Create(boost::shared_ptr<_QXOutputOptions>(), own));
}

void QXPlayer::SetPosterImage(const _QXGetFrameNotifyData* record, const QXInterpolatorPtr& interpolator) {
  TOV_TRACE("QXPlayer", 6, "SetPosterImage(inFrameData, inPosterInterpolator)");
  if (!record) {
    TOV_TRACE("QXSurface", 6, "QXSurface::SetPosterImage:reset()");
    // Swapped out into locals declared before the lock, so the old poster is freed after the mutex
    // is released. Clearing does not redraw; what is on the surface stays.
    QXLayerTransactionPtr transaction;
    QXInterpolatorPtr old;
    std::lock_guard<std::mutex> lock(mLastFrameMutex);
    transaction.swap(mPosterTransaction);
    old.swap(mPosterInterpolator);
    return;
  }
  QXLayerTransactionPtr poster;
  try {
    poster = CreateStillFrame(*record);
    // A still frame is built like a wrapped picture, with an update named "root", so it goes
    // through the same correction for pixel shape. This happens before the poster is published,
    // since it must not change once the render thread may read it.
    UpdateRootLayerProperties(poster, true);
  } catch (const std::exception& e) {
    // A record whose sizes cannot make a frame leaves the poster as it was.
    TOV_TRACE("QXPlayer", 2, "SetPosterImage: " << e.what());
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mLastFrameMutex);
    mPosterTransaction = poster;
    mPosterInterpolator = interpolator;
  }
  // Shows at once only if no frame has been kept; otherwise the new poster waits until the last
  // frame is reset.
  DisplayPosterFrame(false);
}

QXLayerTransactionPtr QXPlayer::CreateStillFrame(const _QXGetFrameNotifyData& record) {
  // Negative sizes become 0 here, because the conversions to unsigned below would turn them into
  // huge values.
  const int32_t width = std::max(0, record.width), height = std::max(0, record.height);
  const int32_t rowBytes = std::max(0, record.rowBytes);
  const QXRootLayerPtr root = boost::make_shared<QXRootLayer>("root", float(width), float(height));
  root->mFrameNumber = 0;
  root->mFitToSurface = true;
  root->mProperties.Property(kQXCenterX) = float(width) * 0.5f;
  root->mProperties.Property(kQXCenterY) = float(height) * 0.5f;

  // The host's block is read only when it holds every row it claims; a
  // record that says otherwise gives a transparent black poster of its size.
  const uint64_t bytes = uint64_t(height) * uint64_t(rowBytes);
  const bool fits = record.pixels && record.dataSize >= 0 && bytes <= uint64_t(record.dataSize) && height > 0;
  std::vector<uint8_t> buffer;
  const void* pixels = nullptr;
  if (!record.sameRowOrder || !fits) {
    // A block that cannot be used leaves these zeros as the picture. A size too large to allocate
    // throws, and SetPosterImage then keeps the old poster.
    buffer.assign(size_t(bytes), 0);
    if (fits) {
      const auto* source = static_cast<const uint8_t*>(record.pixels);
      // Turns the rows upside down: with a height of 3, rows 0, 1 and 2 are taken from source rows
      // 2, 1 and 0.
      for (int32_t row = 0; row < height; ++row)
        std::memcpy(buffer.data() + size_t(row) * size_t(rowBytes),
                    source + size_t(height - 1 - row) * size_t(rowBytes), size_t(rowBytes));
    }
    // The buffer is local, so this pointer is good only until the function returns.
    pixels = buffer.data();
  } else {
    pixels = record.pixels;
  }
  const auto update =
      boost::make_shared<QXLayerPropertyUpdate>(root, record.pixelAspectNumerator, record.pixelAspectDenominator, width,
                                                height, rowBytes, bytes ? pixels : nullptr);
  QXLayerProperties& properties = update->GetMutableProperties();
  properties.Property(kQXCenterX) = float(width) * 0.5f;
  properties.Property(kQXCenterY) = float(height) * 0.5f;
  const QXLayerTransactionPtr transaction = QXLayerTransaction::Create(root);
  transaction->AddUpdate("root", update);
  return transaction;
}

// ---- output options ----

QXInterpolatorPtr QXPlayer::GetVideoFrameInterpolator() const {
  std::lock_guard<std::mutex> lock(mBoundMutex);
  return mVideoFrameInterpolator;
}

// Takes mBoundMutex itself, which is not recursive, so callers must not hold it. Without bound
// media only the player's own options go in.
QXInterpolatorPtr QXPlayer::MakeVideoFrameInterpolator() const {
  const boost::shared_ptr<QXBaseSequence> media = GetBoundMedia();
  boost::shared_ptr<_QXOutputOptions> own;
  {
    std::lock_guard<std::mutex> lock(mBoundMutex);
    own = mOutputOptions;
  }
  return QXInterpolator::Create(media ? media->GetOutputOptions() : boost::shared_ptr<_QXOutputOptions>(), own);
}

void QXPlayer::SetPlayerOutputOptions(const _QXOutputOptions* options) {
  // Held to the end, so frames arriving meanwhile are skipped by the display thread rather than
  // drawn halfway through the change.
  std::lock_guard<std::mutex> draw(mDrawMutex);
  TOV_TRACE("QXPlayer", 6, "SetPlayerOutputOptions()");
  try {
    // Null clears the player's own look; a record of the wrong shape is
    // refused, so no more than the record's fixed length is ever read.
    boost::shared_ptr<_QXOutputOptions> copy;
    if (options) {
      if (!IsValidOutputOptions(options)) {
        TOV_TRACE("QXPlayer", 5,
                  "SetPlayerOutputOptions: refused record of header size "
                      << options->headerSize << ", look table size " << options->lookTableSize);
        // The refused record changes nothing: the options and the interpolator in use stay.
        return;
      }
      // The options are copied, so the host need not keep its record after the call.
      copy = CopyOutputOptions(*options);
    }
    {
      std::lock_guard<std::mutex> lock(mBoundMutex);
      mOutputOptions = copy;
    }
    const QXInterpolatorPtr interpolator = MakeVideoFrameInterpolator();
    {
      std::lock_guard<std::mutex> lock(mBoundMutex);
      mVideoFrameInterpolator = interpolator;
    }
    Redraw();
  } catch (const std::exception& e) {
    // Failures are traced and go no further, so the host's call returns normally.
    TOV_TRACE("QXPlayer", 5, "SetPlayerOutputOptions: exception thrown: " << e.what());
  }
}

void QXPlayer::ApplyNewVideoClipOptions() {
  const QXInterpolatorPtr interpolator = MakeVideoFrameInterpolator();
  {
    std::lock_guard<std::mutex> lock(mBoundMutex);
    mVideoFrameInterpolator = interpolator;
  }
  // Entering the gate comes last in the condition: it happens only when the block below runs,
  // whose exit guard leaves it again. The guard ends with the block, before Redraw enters the gate
  // on its own.
  if (mSurface && mSurface->IsSetup() && EnterSurfaceUse()) {
    const SurfaceUseExit exit{this};
    mSurface->FlushTextureCache();
  }
  {
    std::lock_guard<std::mutex> lock(mLastFrameMutex);
    // The kept frame takes the new interpolator too, so that a paused picture changes its look
    // with the redraw below instead of waiting for the next frame.
    mLastInterpolator = interpolator;
  }
  Redraw();
}

}  // namespace Vistarix
