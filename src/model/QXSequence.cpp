/*
 * Holds a sequence's tracks, layers, formats and duration, and gets it ready for a player. Clips
 * are merged into the description through AddClip, which the size, rate and render-option getters
 * read under mModelMutex. SetupPlayerRenderers then clears the readiness marks and makes the audio
 * and video sessions through the render factory. Their callbacks, and the media cache's load
 * report, meet in ReadinessChanged, which updates the marks under mReadyMutex and posts the
 * outcome to the bound player. The kept sessions own the sequence in turn, so UnReference must run
 * before the sequence can be freed. The rest turns look images into colour tables and draws a
 * Mandelbrot picture for single-frame requests.
 */
#include "model/QXSequence.h"

#include "base/QXNotify.h"

#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include <boost/make_shared.hpp>

#include "base/KroffTypes.h"
#include "base/VistaroErrorManager.h"
#include "model/ClipEntry.h"
#include "model/QXCallbackManager.h"
#include "model/QXFrameHeader.h"
#include "model/QXLayer.h"
#include "model/ClipRenderOptions.h"
#include "model/QXLayerPropertyUpdate.h"
#include "model/QXSequenceRenderFactory.h"
#include "tovplayer/Player.h"
#include "model/QXStillFrame.h"
#include "tovcore/Guid.h"
#include "tovcore/Trace.h"
#include "tovmediatypes/PixelFormat.h"

namespace Vistarix {

namespace {
using ReadLock = std::shared_lock<std::shared_mutex>;
using WriteLock = std::unique_lock<std::shared_mutex>;
using tovcore::utility::Guid;

// Rates in the description are durations, ticks per frame or sample over kTicks, so a smaller
// number is a faster rate. One second is 254016000000 ticks, and a thirtieth of it is 8467200000.
constexpr int64_t kTicks = tovmediatypes::kTicksPerSecond;
constexpr int64_t kFrameTicks30 = kTicks / 30;  // 8467200000
// The channel descriptions a sequence hands to the media link's audio
// render options for its two channels.
constexpr uint32_t kFirstChannelDescription = 100;
constexpr uint32_t kSecondChannelDescription = 101;
// The channels a sequence renders.
constexpr uint32_t kRenderedChannels = 2;
// The largest side of a test image; w x h x 4 then stays far inside 32 bits.
constexpr int kMaxTestImageSide = 16384;

// Saturates instead of wrapping: a difference of 2147483648 comes back as 2147483647, so an
// oversized rectangle never turns into a negative width.
int32_t NarrowToInt32(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return int32_t(v);
}

// The host's time as a rational; a time that is not one (zero denominator,
// or out of range) counts as 0.
boost::rational<long long> TimeOrZero(const _QXTime64& time) {
  // Tested before converting, so the plainest bad input does not have to travel through an
  // exception; the catch below covers what the conversion itself rejects.
  if (time.denominator == 0) return boost::rational<long long>(0);
  try {
    return ConvertTime(time);
  } catch (const boost::bad_rational&) {
    return boost::rational<long long>(0);
  }
}

// A clip's frame or sample duration replaces the sequence's when it is a
// real duration (positive, not unset) and the sequence's is 0 or longer.
// A silent clip (0) or one without video so never zeroes the sequence's.
void LowerDuration(_QXRate64& sequence, const _QXRate64& clip) {
  // The shortest duration wins, which is the fastest rate. With 8467200000 ticks in the sequence
  // (30 a second), a clip of 4233600000 (60) replaces it, while one of 10160640000 (25) changes
  // nothing.
  const int64_t clipTicks = ConvertFrameRate(clip).GetTicks();
  if (clipTicks <= 0 || clipTicks == tovmediatypes::kTicksUnset) return;
  const int64_t ownTicks = ConvertFrameRate(sequence).GetTicks();
  // The new value is written over kTicks whatever scale the clip used, so the sequence's rates
  // keep one denominator.
  if (ownTicks <= 0 || clipTicks < ownTicks) sequence = _QXRate64{clipTicks, kTicks};
}

// The escape count of c = cr + ci i among z(0) = c .. z(127); -1 inside.
int EscapeCount(double cr, double ci) {
  // Starting at c itself skips the step from zero. For c = 1 the values are 1, 2, 5: 2 squared is
  // 4 and not above the limit, 5 squared is, so the answer is 2.
  double zr = cr, zi = ci;
  for (int k = 0; k < 128; ++k) {
    if (zr * zr + zi * zi > 4.0) return k;
    // The new real part waits in t because the imaginary part below still needs the old zr.
    const double t = zr * zr - zi * zi + cr;
    zi = 2.0 * zr * zi + ci;
    zr = t;
  }
  // All 128 tests stayed within radius 2. Callers must check for this negative value before they
  // compute a band from it.
  return -1;
}

// Calls pixel(index, count) for every pixel, row by row from the top.
template <class F>
void ForEachMandelbrotPixel(int width, int height, F pixel) {
  const double w = width, h = height;
  // The plane is 3 wide and h * 3 / w high, with its bottom edge fixed at -1.2. An image of 300 x
  // 200 has its top at 0.8, so the rows step down by 2.0 / 199 and the last one lands on -1.2.
  const double top = h * 3.0 / w - 1.2;
  // One column or row has no step: it lies on the left or top edge.
  const double dx = width > 1 ? 3.0 / (w - 1.0) : 0.0;
  const double dy = height > 1 ? (top + 1.2) / (h - 1.0) : 0.0;
  // The index runs on across rows without any padding, so the target buffer must be packed at
  // exactly width pixels a row.
  size_t index = 0;
  for (int y = 0; y < height; ++y) {
    const double ci = top - dy * y;
    for (int x = 0; x < width; ++x) pixel(index++, EscapeCount(dx * x - 2.0, ci));
  }
}

// The low 8 bits of the band value of an escape count.
int BandValue(int k) { return int(double(float(k)) / 63.0 * 255.0) & 0xFF; }
}  // namespace

// The caller provides room for width times height pixels. A null buffer or an empty size draws
// nothing and reports nothing.
void GenerateMandelbrotImage(QXPixelU8* pixels, int width, int height, int offset) {
  if (!pixels || width <= 0 || height <= 0) return;
  ForEachMandelbrotPixel(width, height, [pixels, offset](size_t i, int k) {
    QXPixelU8& p = pixels[i];
    p.alpha = 255;
    // Points that never escaped are opaque black, and the offset does not shift them.
    if (k < 0) {
      p.blue = p.green = p.red = 0;
      return;
    }
    // Counts up to 63 spread over 0 to 255, and higher ones wrap: 63 gives 255, while 64 gives
    // 259, whose low byte is 3.
    const int64_t v = BandValue(k);
    // The sum is made in 64 bits and masked as unsigned, so a negative or large offset wraps round
    // the 256 values. With v = 255 and offset 0, blue and green become 335 & 255 = 79 and red
    // stays 255.
    p.blue = p.green = uint8_t(uint64_t(v + offset + 80) & 0xFFu);
    p.red = uint8_t(uint64_t(v + offset) & 0xFFu);
  });
}

void GenerateMandelbrotGrayscale(uint8_t* pixels, int width, int height) {
  if (!pixels || width <= 0 || height <= 0) return;
  // A count of 0 also gives band 0, so points that escape at once look the same here as points
  // inside the set.
  ForEachMandelbrotPixel(width, height, [pixels](size_t i, int k) { pixels[i] = k < 0 ? 0 : uint8_t(BandValue(k)); });
}

boost::shared_ptr<QXSequence> QXSequence::Create(const boost::rational<long long>& duration, QXNotifyProc notify,
                                                 void* refCon) {
  // The constructor is private, so boost::make_shared could not reach it; the object is allocated
  // here and handed straight to its owner.
  return boost::shared_ptr<QXSequence>(new QXSequence(duration, notify, refCon));
}

QXSequence::QXSequence(const boost::rational<long long>& duration, QXNotifyProc notify, void* refCon)
    : QXBaseSequence(kQXSequenceKind, notify, refCon), mDuration(duration) {
  // The base cleared the description; what a new sequence describes:
  QXSourceInfo& s = mSourceInfo;
  s.id = ConvertGUID(Guid::CreateUnique());
  // This field starts at 0 while the work out point below takes the whole given duration.
  // GetDuration answers from mDuration, not from here.
  s.duration = _QXTime64{0, 1};
  s.pixelAspectRatio = _QXPixelAspectRatio{1, 1};
  s.alphaChannelType = 0;
  // Left and top start at 0, which is why AddClip can compare a clip's width and height with right
  // and bottom directly.
  s.frameRect = QXRect{0, 0, 0, 0};
  s.frameRate = _QXRate64{kFrameTicks30, kTicks};
  s.pixelProperties = ConvertPixelProperties(tovmediatypes::kPixelFormat_BGRA_4444_8u.properties);
  s.fieldType = s.nativeFieldType = 0;
  s.audioChannelLayout.count = 2;
  s.audioChannelLayout.channels[0] = kFirstChannelDescription;
  s.audioChannelLayout.channels[1] = kSecondChannelDescription;
  s.audioSampleRate = _QXRate64{tovmediatypes::kFrameRate_Audio48000, kTicks};
  s.hasAudio = s.hasVideo = 0;
  s.currentTime = s.workInPoint = s.startTime = _QXTime64{0, 1};
  s.workOutPoint = ConvertTime(mDuration);

  mRootLayer.reset(new QXRootLayer("root", 0.0f, 0.0f));
  mRootLayer->mFrameNumber = 0;
  mRootLayer->mFitToSurface = true;
  // The same object sits in the map and in mRootLayer, so looking a layer up by the name "root"
  // reaches the root of the tree.
  mLayers["root"] = mRootLayer;

  mClipMediaCache = QXSequenceMediaCache::Create();
}

QXSequence::~QXSequence() {
  // The cache is shared and may outlive this object through a pointer from GetQXClipMediaCache.
  // Its notifications therefore go first, before the state they could concern is torn down.
  if (mClipMediaCache) mClipMediaCache->UnregisterAllReadyNotifications();
  mClipMediaCache.reset();
  mTracks.clear();
  mRootLayer.reset();
  mLayers.clear();
  mStringParameters.clear();
  mFloatParameters.clear();
  mAudioTransitionPoints.clear();
  mSegmentDefinitions.reset();
}

void QXSequence::GetSourceInfo(QXSourceInfo& info) const {
  ReadLock lock(mModelMutex);
  if (mTracks.empty()) return;
  info = mSourceInfo;
}

void QXSequence::GetXMP(QXNotifyProc notify, void* refCon, _QXGUID* id) {
  // The host may free the sequence from inside its procedure.
  const boost::shared_ptr<QXSequence> keep = weak_from_this().lock();
  const _QXGUID key = QXCallbackManager::Instance().RegisterProc(notify, refCon, false, nullptr);
  // The id is written before the notification because the host's procedure runs inside this call
  // and may want to match it.
  if (id) *id = key;
  static const std::string kEmpty;
  GetXMPNotify(kEmpty, 0, ConvertGUID(key), kQXSuccess);
}

void QXSequence::GetClipFrameData(_QXGetFrameOptions options, _QXGUID* id, QXNotifyProc notify, void* refCon) {
  // As in GetXMP, this holds the sequence until the function returns, in case the host lets go of
  // it from its procedure.
  const boost::shared_ptr<QXSequence> keep = weak_from_this().lock();
  QXCallbackManager& registry = QXCallbackManager::Instance();
  const _QXGUID key = registry.RegisterProc(notify, refCon, false, nullptr);
  if (id) *id = key;

  const int width = options.width, height = options.height;
  std::unique_ptr<uint8_t[]> pixels;
  // The upper bound keeps the 32-bit fields valid: 16384 x 16384 x 4 is 1073741824 bytes, about
  // half of what dataSize can hold.
  if (width <= 0 || height <= 0 || width > kMaxTestImageSide || height > kMaxTestImageSide) {
    TOV_TRACE("QXSequence", 1, "QXSequence::GetClipFrameData: refused frame size " << width << " x " << height);
  } else {
    // The nothrow form turns a failed allocation into a null pointer, so it takes the same path as
    // a refused size.
    pixels.reset(new (std::nothrow) uint8_t[size_t(width) * size_t(height) * 4u]());
  }
  if (!pixels) {
    // Failure still answers the registered procedure and removes it, so the key does not linger.
    // The time goes through TimeOrZero because a zero denominator from the host must not throw
    // here.
    CallNotifyAndUnregisterProc(nullptr, 0, TimeOrZero(options.time), ConvertGUID(key), kQXFailure, 0.0);
    return;
  }
  const size_t bytes = size_t(width) * size_t(height) * 4u;

  _QXGetFrameNotifyData frame;
  // Fields not set below reach the host as zero.
  std::memset(&frame, 0, sizeof frame);
  frame.rowBytes = width * 4;
  frame.width = width;
  frame.height = height;
  frame.sameRowOrder = 1;
  frame.dataSize = int32_t(bytes);
  frame.pixels = pixels.get();
  // The cast counts on QXPixelU8 being four bytes, which matches the four bytes a pixel allocated
  // above and the row bytes of width * 4.
  GenerateMandelbrotImage(reinterpret_cast<QXPixelU8*>(pixels.get()), width, height, 0);

  _QXResult record = MakeResult(kQXSuccess, kQXSenderVideoFrame);
  // The record points at a local structure, which in turn points at the local buffer. Both are
  // valid only while the notification runs, so it must be delivered synchronously.
  record.data = &frame;
  record.dataSize = sizeof frame;
  record.time = options.time;
  record.guid = key;
  registry.NotifyAndUnregisterProc(key, record, kQXSuccess);
  // The pixels go now: the host copied what it keeps.
}

void QXSequence::RenderVideo(const QXVideoRenderRequestInfo&, QXNotifyProc, void*) {}

void QXSequence::CancelVideoRender(const _QXGUID&) {}

void QXSequence::FitClipToRect(QXRect* rect) {
  if (!rect) return;
  const tovcore::geom::RectT<int> given = ConvertRect(*rect);
  tovcore::geom::RectT<int> area, out;
  // The given rectangle serves as both the area and the source of the frame's size; only the
  // second output is used.
  FitFrameToArea(rect, given.width, given.height, tovmediatypes::PixelAspectRatio(1, 1), area, out);
  *rect = ConvertRect(out);
}

tovmediatypes::FrameRate QXSequence::GetAudioSampleRate() {
  ReadLock lock(mModelMutex);
  return ConvertFrameRate(mSourceInfo.audioSampleRate);
}

tovmediatypes::FrameRate QXSequence::GetVideoFrameRate() {
  ReadLock lock(mModelMutex);
  return ConvertFrameRate(mSourceInfo.frameRate);
}

int QXSequence::GetPixelProperties(QXPixelProperties* properties, int) {
  // The format is a constant and not read from the description, so no lock is needed.
  if (properties) *properties = ConvertPixelProperties(tovmediatypes::kPixelFormat_BGRA_4444_8u.properties);
  return 1;
}

boost::rational<long long> QXSequence::GetDuration() {
  ReadLock lock(mModelMutex);
  return mDuration;
}

int32_t QXSequence::WidthLocked() const {
  // The sides are widened before subtracting, since the difference of two 32-bit values may not
  // fit in 32 bits.
  return NarrowToInt32(int64_t(mSourceInfo.frameRect.right) - int64_t(mSourceInfo.frameRect.left));
}

int32_t QXSequence::HeightLocked() const {
  return NarrowToInt32(int64_t(mSourceInfo.frameRect.bottom) - int64_t(mSourceInfo.frameRect.top));
}

int32_t QXSequence::GetWidth() {
  // The lock is taken here and not in WidthLocked, because std::shared_mutex must not be locked
  // again by a thread that already holds it.
  ReadLock lock(mModelMutex);
  return WidthLocked();
}

int32_t QXSequence::GetHeight() {
  ReadLock lock(mModelMutex);
  return HeightLocked();
}

void QXSequence::UnReference() {
  boost::shared_ptr<AudioSequenceRenderSession> audio;
  boost::shared_ptr<VideoSequenceRenderSession> video;
  {
    std::lock_guard<std::mutex> lock(mSessionMutex);
    // Swapping empties the members and sets the release mark in one locked step. The sessions are
    // destroyed only after the lock is gone, as one of them may hold the last reference to the
    // sequence and so to this mutex.
    audio.swap(mPlayerAudioRenderSession);
    video.swap(mPlayerVideoRenderSession);
    mPlayerSessionsReleased = true;
  }
  // Released outside the lock, audio first: the sessions hold the sequence.
  audio.reset();
  // No member may be touched after this, since the sequence itself may have been freed.
  video.reset();
}

void QXSequence::SetPlayerAudioRenderSession(const boost::shared_ptr<AudioSequenceRenderSession>& session) {
  // Declared before the lock and therefore destroyed after it. The swap leaves the former session
  // in this variable, so its teardown runs with mSessionMutex already free; the video setter and
  // KeepPlayerSession work the same way.
  boost::shared_ptr<AudioSequenceRenderSession> old = session;
  std::lock_guard<std::mutex> lock(mSessionMutex);
  old.swap(mPlayerAudioRenderSession);
}

void QXSequence::SetPlayerVideoRenderSession(const boost::shared_ptr<VideoSequenceRenderSession>& session) {
  boost::shared_ptr<VideoSequenceRenderSession> old = session;
  std::lock_guard<std::mutex> lock(mSessionMutex);
  old.swap(mPlayerVideoRenderSession);
}

bool QXSequence::HasPlayerRenderSessions() const {
  std::lock_guard<std::mutex> lock(mSessionMutex);
  return mPlayerAudioRenderSession || mPlayerVideoRenderSession;
}

// Read from the root layer's properties, apart from the frame rectangle that GetWidth measures.
// The layer starts at 0 by 0.
float QXSequence::GetSceneGraphWidth() const { return mRootLayer ? mRootLayer->mProperties.Property(kQXWidth) : 0.0f; }

float QXSequence::GetSceneGraphHeight() const {
  return mRootLayer ? mRootLayer->mProperties.Property(kQXHeight) : 0.0f;
}

boost::shared_ptr<QXTrack> QXSequence::CreateNewTrack(std::string name) {
  // The track gets only a weak reference to the sequence, so the list that owns it forms no cycle.
  // It is built before the lock is taken and becomes visible to readers with the push.
  const boost::shared_ptr<QXTrack> track = QXTrack::Create(weak_from_this(), std::move(name));
  WriteLock lock(mModelMutex);
  mTracks.push_back(track);
  return track;
}

size_t QXSequence::GetTrackCount() const {
  ReadLock lock(mModelMutex);
  return mTracks.size();
}

std::vector<boost::shared_ptr<QXTrack>> QXSequence::GetTracks() const {
  ReadLock lock(mModelMutex);
  // Only the list is copied. The tracks are the same shared objects, so a caller walks them
  // without mModelMutex and keeps them alive meanwhile.
  return mTracks;
}

std::map<std::string, boost::shared_ptr<QXLayer>> QXSequence::GetLayers() const {
  ReadLock lock(mModelMutex);
  return mLayers;
}

int32_t QXSequence::TakeSublayerNumber() {
  // Reading and advancing must be one exclusive step, or two callers could get the same number.
  // The first answer is 0.
  WriteLock lock(mModelMutex);
  return mSublayerCount++;
}

void QXSequence::SetDurationLocked(bool locked) {
  WriteLock lock(mModelMutex);
  mDurationLocked = locked;
}

bool QXSequence::IsDurationLocked() const {
  ReadLock lock(mModelMutex);
  return mDurationLocked;
}

void QXSequence::SetSoundOnlyFormat(const QXAudioChannelLayout& layout, const _QXRate64& sampleRate) {
  WriteLock lock(mModelMutex);
  // The audio flag and the duration are left alone. A later AddClip still merges as usual, so a
  // clip with a picture would bring video and a frame size back.
  mSourceInfo.audioChannelLayout = layout;
  mSourceInfo.audioSampleRate = sampleRate;
  mSourceInfo.hasVideo = 0;
  mSourceInfo.frameRect = QXRect{0, 0, 0, 0};
}

void QXSequence::AddClip(const boost::shared_ptr<ClipEntry>& entry) {
  if (!entry || !entry->mClip) return;
  // The clip is asked before the lock is taken: it is another object with
  // locks of its own.
  QXBaseSequence& clip = *entry->mClip;
  const int32_t clipWidth = clip.GetWidth();
  const int32_t clipHeight = clip.GetHeight();
  const QXSourceInfo clipInfo = clip.ReadSourceInfo();

  WriteLock lock(mModelMutex);
  QXRect& rect = mSourceInfo.frameRect;
  // Width and height grow independently: clips of 640 x 480 and 320 x 720 together give 640 x 720.
  if (clipWidth > rect.right) rect.right = clipWidth;
  if (clipHeight > rect.bottom) rect.bottom = clipHeight;
  mSourceInfo.hasAudio = (mSourceInfo.hasAudio || clipInfo.hasAudio) ? 1 : 0;
  mSourceInfo.hasVideo = (mSourceInfo.hasVideo || clipInfo.hasVideo) ? 1 : 0;
  // A locked duration also fixes the frame and sample durations. The frame size and the audio and
  // video flags have been merged by now, so they follow new clips either way.
  if (mDurationLocked) return;

  // The out time is in ticks and the rational reduces it to seconds: 508032000000 ticks become
  // 2/1.
  const boost::rational<long long> end(entry->mSequenceOutTime, kTicks);
  if (mDuration < end) {
    // The member and the description are moved together, so both agree once a clip has extended
    // the sequence.
    mDuration = end;
    mSourceInfo.duration = ConvertTime(end);
  }
  LowerDuration(mSourceInfo.audioSampleRate, clipInfo.audioSampleRate);
  LowerDuration(mSourceInfo.frameRate, clipInfo.frameRate);
}

void QXSequence::PropagateClipPropertyToLayerProperty(const std::string& layerName,
                                                      const boost::shared_ptr<QXBaseSequence>& clip) {
  if (!clip) return;
  // The clip is asked before the lock is taken.
  const bool halfWidth = clip->GetHorizontalHalfWidth();
  WriteLock lock(mModelMutex);
  // Names without a layer are dropped so that the map holds no flags nobody asked for. For a known
  // name the clip loaded last decides.
  if (mLayers.find(layerName) == mLayers.end()) return;
  mLayerHalfWidth[layerName] = halfWidth;
}

bool QXSequence::GetLayerHorizontalHalfWidth(const std::string& layerName) const {
  ReadLock lock(mModelMutex);
  const auto it = mLayerHalfWidth.find(layerName);
  return it != mLayerHalfWidth.end() && it->second;
}

// ---- looks ----

namespace {
constexpr int kLookWidth = 225;  // 15 blocks of 15 columns: red within a block, green from block to block
constexpr int kLookHeight = 15;  // blue from row to row
// One table row is 675 bytes. Input red 3, green 2, blue 1 sits in column 2 * 15 + 3 = 33 of row
// 1, at byte 675 + 99 = 774.
constexpr int kLookPackedRowBytes = kLookWidth * 3;
}  // namespace

boost::shared_ptr<_QXOutputOptions> QXSequence::CreateLookTable(const boost::shared_ptr<QXStillFrame>& still,
                                                                bool packed) {
  boost::shared_ptr<_QXOutputOptions> none;
  // A missing frame and a frame without a header are handled alike, as no look.
  const tovmediatypes::VideoFrameHeader* header = still ? still->GetHeader() : nullptr;
  if (!header) {
    TOV_TRACE("QXSequence", 5, "QXSequence::CreateLookTable: no look image");
    return none;
  }
  // The grid is read from the first 15 rows; they must lie inside the frame.
  const int64_t width = int64_t(header->boundsRight) - header->boundsLeft;
  const int64_t height = int64_t(header->boundsBottom) - header->boundsTop;
  const int64_t stride = header->rowBytes;
  const int64_t rowNeed = packed ? kLookPackedRowBytes : int64_t(kLookWidth) * 4;
  const uint64_t offset = FramePixelOffset(*header);
  // The stride is tested first, which also refuses negative ones before the cast to unsigned.
  // Packed rows are judged by their bytes, not by the header's width. The last row needs only its
  // own bytes: BGRA with a stride of 1024 takes 14 * 1024 + 900 = 15236 after the offset.
  const bool fits = stride >= rowNeed && height >= kLookHeight && (packed || width >= kLookWidth) &&
                    offset + uint64_t(stride) * (kLookHeight - 1) + uint64_t(rowNeed) <= still->Size();
  if (!fits) {
    TOV_TRACE("QXSequence", 5,
              "QXSequence::CreateLookTable: refused a look image of " << width << " x " << height << ", row bytes "
                                                                      << stride << " (" << (packed ? "packed" : "BGRA")
                                                                      << "); it needs 225 x 15");
    return none;
  }
  boost::shared_ptr<_QXOutputOptions> table = boost::make_shared<_QXOutputOptions>();
  std::memset(table.get(), 0, sizeof(_QXOutputOptions));
  table->headerSize = QX_OUTPUT_OPTIONS_HEADER_SIZE;
  table->lookTableSize = QX_OUTPUT_OPTIONS_LOOK_TABLE_SIZE;
  // The offset counts from the start of the header, not from its end, and the bounds test above
  // relies on the same origin.
  const uint8_t* pixels = reinterpret_cast<const uint8_t*>(header) + offset;
  for (int y = 0; y < kLookHeight; ++y) {
    const uint8_t* row = pixels + size_t(y) * size_t(stride);
    uint8_t* out = table->lookTable + size_t(y) * kLookPackedRowBytes;
    if (packed) {
      // Copies 675 bytes whatever the stride, so row padding stays out of the table.
      std::memcpy(out, row, kLookPackedRowBytes);
      continue;
    }
    for (int x = 0; x < kLookWidth; ++x, row += 4, out += 3) {
      // Source pixels are blue, green, red, alpha, and the table wants red, green, blue; alpha is
      // dropped.
      out[0] = row[2];
      out[1] = row[1];
      out[2] = row[0];
    }
  }
  return table;
}

void QXSequence::SetupGlobalLookTable(QXStatusEnum status, boost::shared_ptr<QXStillFrame> still, bool packed) {
  if (status != kQXSuccess) return;
  const boost::shared_ptr<_QXOutputOptions> table = CreateLookTable(still, packed);
  if (table) SetOutputOptions(table.get());
}

void QXSequence::SetupLocalLookTable(QXStatusEnum status, boost::shared_ptr<QXStillFrame> still,
                                     boost::shared_ptr<QXLayer> layer, bool packed) {
  if (status != kQXSuccess || !layer) return;
  const boost::shared_ptr<_QXOutputOptions> table = CreateLookTable(still, packed);
  if (!table) return;
  // The sequence's output options are taken at this moment, so a global look has to be set up
  // before this call to be part of the layer's lookup.
  boost::shared_ptr<QXInterpolator> interpolator = QXInterpolator::Create(table, GetOutputOptions());
  boost::atomic_store(&layer->mLookInterpolator, interpolator);
}

void QXSequence::SetVideoLookTable(boost::shared_ptr<QXStillFrame> still, const std::string& layerName, bool packed) {
  boost::shared_ptr<QXLayer> layer;
  {
    // The lock covers only the search. The shared pointer keeps the layer alive while the table is
    // built, even if the map entry is replaced.
    ReadLock lock(mModelMutex);
    const auto it = mLayers.find(layerName);
    if (it == mLayers.end()) return;
    layer = it->second;
  }
  SetupLocalLookTable(kQXSuccess, still, layer, packed);
}

// ---- render set-up ----

boost::shared_ptr<ClipRenderOptions> QXSequence::GetRenderOptions(const corvane::AudioRenderOptions& options) {
  const boost::shared_ptr<QXSequenceRenderFactory> factory = QXSequenceRenderFactory::Get();
  return factory ? factory->MakeAudioOptions(options) : boost::shared_ptr<ClipRenderOptions>();
}

boost::shared_ptr<ClipRenderOptions> QXSequence::GetRenderOptions(const corvane::VideoRenderOptions& options) {
  const boost::shared_ptr<QXSequenceRenderFactory> factory = QXSequenceRenderFactory::Get();
  return factory ? factory->MakeVideoOptions(options) : boost::shared_ptr<ClipRenderOptions>();
}

boost::shared_ptr<ClipRenderOptions> QXSequence::GetRenderOptions(bool audio) {
  if (audio) {
    QXAudioChannelLayout layout;
    tovmediatypes::FrameRate sampleDuration;
    {
      // Both values are copied under one lock so that they belong together; the conversions and
      // the factory then run without it.
      ReadLock lock(mModelMutex);
      layout = mSourceInfo.audioChannelLayout;
      sampleDuration = ConvertFrameRate(mSourceInfo.audioSampleRate);
    }
    // The sequence renders at most two channels: the first two of its layout.
    if (layout.count > kRenderedChannels) layout.count = kRenderedChannels;
    std::vector<tovmediatypes::AudioChannelDescription> channels;
    ConvertAudioChannelLayout(layout, channels);
    corvane::AudioRenderOptions options;
    // Despite the setter's name, the value passed is the duration of one sample, as the
    // description holds it.
    options.SetSampleRate(sampleDuration);
    options.SetAudioChannelLayout(channels);
    options.SetRenderQuality(tovmediatypes::kRenderQuality_Low);
    return GetRenderOptions(options);
  }
  corvane::VideoRenderOptions options;
  options.SetPixelFormats({tovmediatypes::kPixelFormat_BGRA_4444_8u});
  options.SetRenderQuality(tovmediatypes::kRenderQuality_Low);
  // These getters take mModelMutex themselves, so the caller must not hold it.
  options.SetBounds(GetWidth(), GetHeight());
  options.SetDownsampleFactor(1, 1);
  options.SetFieldType(tovmediatypes::kFieldType_Progressive);
  options.SetTimeStep(GetFrameRateRatioTime());
  return GetRenderOptions(options);
}

boost::shared_ptr<VideoSequenceRenderSession> QXSequence::CreateVideoRenderSession(
    const RenderStatusCallback& callback, const boost::shared_ptr<ClipRenderOptions>& options) {
  const boost::shared_ptr<QXSequenceRenderFactory> factory = QXSequenceRenderFactory::Get();
  if (!factory) return boost::shared_ptr<VideoSequenceRenderSession>();
  // The session receives a strong reference. One that is kept in a member closes an ownership
  // cycle, which UnReference breaks.
  return factory->CreateVideoSession(callback, shared_from_this(), options);
}

boost::shared_ptr<AudioSequenceRenderSession> QXSequence::CreateAudioRenderSession(
    const RenderStatusCallback& callback, const boost::shared_ptr<ClipRenderOptions>& options, bool,
    unsigned long requestSize) {
  const boost::shared_ptr<QXSequenceRenderFactory> factory = QXSequenceRenderFactory::Get();
  if (!factory) return boost::shared_ptr<AudioSequenceRenderSession>();
  return factory->CreateAudioSession(callback, shared_from_this(), options, requestSize);
}

// An empty session, made when there is no render factory, is stored too and so clears the slot.
// After a release the slot stays as it is and the caller holds the session alone.
template <class Session>
void QXSequence::KeepPlayerSession(const boost::shared_ptr<Session>& session, boost::shared_ptr<Session>& slot) {
  boost::shared_ptr<Session> old = session;
  std::lock_guard<std::mutex> lock(mSessionMutex);
  // Checked under the lock UnReference takes: a close racing this set-up
  // either sees the session and releases it, or this sees the close.
  if (!mPlayerSessionsReleased) old.swap(slot);
}

boost::shared_ptr<VideoSequenceRenderSession> QXSequence::CreatePlayerVideoRenderSession(
    const RenderStatusCallback& callback, const boost::shared_ptr<ClipRenderOptions>& options) {
  // Created before the session lock is taken, so the factory and an early callback never run under
  // mSessionMutex.
  const boost::shared_ptr<VideoSequenceRenderSession> session = CreateVideoRenderSession(callback, options);
  KeepPlayerSession(session, mPlayerVideoRenderSession);
  return session;
}

boost::shared_ptr<AudioSequenceRenderSession> QXSequence::CreatePlayerAudioRenderSession(
    const RenderStatusCallback& callback, const boost::shared_ptr<ClipRenderOptions>& options, bool) {
  // Missing options count as a request size of 0.
  const unsigned long requestSize = options ? options->GetDataRequestSize() : 0;
  const boost::shared_ptr<AudioSequenceRenderSession> session =
      CreateAudioRenderSession(callback, options, true, requestSize);
  KeepPlayerSession(session, mPlayerAudioRenderSession);
  return session;
}

boost::shared_ptr<AudioSequenceRenderSession> QXSequence::GetPlayerAudioRenderSession(
    const boost::shared_ptr<ClipRenderOptions>&) const {
  std::lock_guard<std::mutex> lock(mSessionMutex);
  // The returned copy keeps the session alive for the caller even when UnReference empties the
  // member right afterwards.
  return mPlayerAudioRenderSession;
}

boost::shared_ptr<VideoSequenceRenderSession> QXSequence::GetPlayerVideoRenderSession(
    const boost::shared_ptr<ClipRenderOptions>&) const {
  std::lock_guard<std::mutex> lock(mSessionMutex);
  return mPlayerVideoRenderSession;
}

boost::intrusive_ptr<tovplayer::Player> QXSequence::CreatePlayer(bool audioOnly) {
  const boost::shared_ptr<QXSequenceRenderFactory> factory = QXSequenceRenderFactory::Get();
  // A missing factory throws here, whereas the session and option makers answer with an empty
  // pointer.
  if (!factory) throw VistarixException(u"QXSequence::CreatePlayer: no player factory for sequences", true, false);
  return factory->CreatePlayer(shared_from_this(), audioOnly);
}

void QXSequence::SetupPlayerRenderers(DrawFrameParams* params, QXRect rect, const boost::rational<long long>& time) {
  // A player that draws no picture passes no drawing parameters: it is
  // audio only, and no video session is made for it.
  mPlayerAudioOnly = params == nullptr;
  // The audio-only answer is stored before any session exists, because a session's callback may
  // test readiness on another thread as soon as it is made.
  if (params) SetupPlayerVideoRenderOptions(params, rect);
  SetupAudioRenderOptions(time);
}

namespace {
// A session callback that holds the sequence weakly: a callback in flight
// when the sequence goes finds it gone and does nothing.
QXSequence::RenderStatusCallback WeakCallback(const boost::weak_ptr<QXSequence>& weak,
                                              void (QXSequence::*ready)(QXStatusEnum)) {
  return [weak, ready](QXStatusEnum status) {
    // The locked pointer holds the sequence for the whole call, so it cannot be freed halfway
    // through the handler.
    if (const boost::shared_ptr<QXSequence> sequence = weak.lock()) ((*sequence).*ready)(status);
  };
}
}  // namespace

// Neither parameter is used: the picture size comes from the frame rectangle through
// GetRenderOptions.
void QXSequence::SetupPlayerVideoRenderOptions(DrawFrameParams*, QXRect) {
  TOV_TRACE("QXSequence", 6, "SetupPlayerVideoRenderOptions");
  // New sessions start cold: the sequence is ready again only once they are.
  {
    // The mark is cleared before the session is made; the other way round, a quick ready report
    // would be wiped and the sequence would wait for good. The lock ends first because that report
    // takes it too.
    std::lock_guard<std::mutex> lock(mReadyMutex);
    mVideoRenderersReady = false;
  }
  CreatePlayerVideoRenderSession(WeakCallback(weak_from_this(), &QXSequence::VideoRenderSessionReady),
                                 GetRenderOptions(false));
}

// The time is only traced and does not position the session.
void QXSequence::SetupAudioRenderOptions(boost::rational<long long> time) {
  TOV_TRACE("QXSequence", 6, "SetupAudioRenderOptions: " << time.numerator() << " , " << time.denominator());
  {
    std::lock_guard<std::mutex> lock(mReadyMutex);
    mAudioRenderersReady = false;
  }
  CreatePlayerAudioRenderSession(WeakCallback(weak_from_this(), &QXSequence::AudioRenderSessionReady),
                                 GetRenderOptions(true), true);
}

// ---- readiness ----

void QXSequence::VideoRenderSessionReady(QXStatusEnum status) {
  TOV_TRACE("QXSequence", 6, "VideoRenderSessionReady:" << int(status));
  ReadinessChanged(Readiness::kVideo, status);
}

void QXSequence::AudioRenderSessionReady(QXStatusEnum status) {
  TOV_TRACE("QXSequence", 6, "AudioRenderSessionReady: " << int(status));
  ReadinessChanged(Readiness::kAudio, status);
}

void QXSequence::StillFrameReadyNotification(QXStatusEnum status) { VideoRenderSessionReady(status); }

void QXSequence::InitialCacheLoadComplete(QXStatusEnum status) {
  TOV_TRACE("QXSequence", 6, "VideoRenderSessionReady:" << int(status));
  ReadinessChanged(Readiness::kInitialMedia, status);
}

void QXSequence::SetInitialMediaLoaded(bool loaded) {
  // Changes the mark quietly. Unlike InitialCacheLoadComplete, it tests nothing and posts nothing
  // to a player.
  std::lock_guard<std::mutex> lock(mReadyMutex);
  mInitialMediaLoaded = loaded;
}

void QXSequence::SourceFlags(bool& hasVideo, bool& hasAudio) const {
  // Reads the description directly, since GetSourceInfo gives no answer while there are no tracks.
  ReadLock lock(mModelMutex);
  hasVideo = mSourceInfo.hasVideo != 0;
  hasAudio = mSourceInfo.hasAudio != 0;
}

bool QXSequence::RendersReadyLocked(bool playerBound, bool hasVideo, bool hasAudio) const {
  // The audio-only mark counts only while a player is bound; without one, a sequence with video
  // waits for its video renderers.
  const bool videoWanted = !(playerBound && mPlayerAudioOnly);
  TOV_TRACE("QXSequence", 6,
            "RendersReady (hasVideo, video,audio): (" << videoWanted << "," << mVideoRenderersReady << ","
                                                      << mAudioRenderersReady << ")");
  // The first media window is required in all cases. A sequence with sound and picture under an
  // audio-only player then needs just the audio mark, and one with neither is ready as soon as the
  // window is loaded.
  if (!mInitialMediaLoaded) return false;
  if (videoWanted && hasVideo && !mVideoRenderersReady) return false;
  if (hasAudio && !mAudioRenderersReady) return false;
  return true;
}

bool QXSequence::RendersReady() {
  bool hasVideo, hasAudio;
  // The flags and the player are fetched first, so that no other lock is taken while mReadyMutex
  // is held.
  SourceFlags(hasVideo, hasAudio);
  const bool bound = bool(GetBoundPlayer());
  std::lock_guard<std::mutex> lock(mReadyMutex);
  return RendersReadyLocked(bound, hasVideo, hasAudio);
}

void QXSequence::ReadinessChanged(Readiness which, QXStatusEnum status) {
  bool hasVideo, hasAudio;
  SourceFlags(hasVideo, hasAudio);
  const boost::shared_ptr<QXBoundPlayer> player = GetBoundPlayer();
  // A failed session clears its mark; a failed first load still
  // counts as loaded, so that a later report can find the sequence ready.
  const bool failed = status != kQXSuccess;
  bool ready = false;
  {
    // Setting and testing under one lock ensures that of two sessions reporting together, the
    // later one sees both marks. If media, audio and video succeed in that order, only the video
    // report finds everything ready.
    std::lock_guard<std::mutex> lock(mReadyMutex);
    if (which == Readiness::kInitialMedia)
      mInitialMediaLoaded = true;
    else
      (which == Readiness::kVideo ? mVideoRenderersReady : mAudioRenderersReady) = !failed;
    ready = !failed && RendersReadyLocked(bool(player), hasVideo, hasAudio);
  }
  // The mark has been stored by now, so a player bound later can still learn the state from
  // RendersReady.
  if (!player) return;
  const boost::weak_ptr<QXBoundPlayer> weak = player;
  if (failed) {
    TOV_TRACE("QXSequence", 2,
              "QXSequence: " << (which == Readiness::kInitialMedia ? "the first media window" : "a render session")
                             << " failed (" << int(status) << ")");
    // A failure is posted at once, whatever the other marks say.
    CallOnExecutorAsync([weak, status] {
      if (const boost::shared_ptr<QXBoundPlayer> p = weak.lock()) p->BindNotify(status);
    });
    return;
  }
  // An incomplete sequence stays silent here; the report that completes it does the posting.
  if (!ready) return;
  // The audio session's report makes the player act without asking again.
  const bool force = which == Readiness::kAudio;
  CallOnExecutorAsync([weak, force] {
    if (const boost::shared_ptr<QXBoundPlayer> p = weak.lock()) p->NotifyIfReady(force);
  });
}

}  // namespace Vistarix
