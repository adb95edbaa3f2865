/*
 * Gives clips and sequences their shared link to the host and to a player, plus the arithmetic for
 * picture placement and durations. The constructor picks up the process's one executor, creating
 * it if needed, and registers the host's procedure twice; the destructor takes both registrations
 * back before it unbinds the player and waits for queued tasks. Helpers that report to the host
 * end in the private Notify, which builds one record and passes it to the callback registry. Calls
 * to the player go through GetBoundPlayer, which copies a strong pointer under mPlayerMutex, so
 * the player runs without that lock.
 */
#include "model/QXBaseSequence.h"

#include "base/QXNotify.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "base/KroffTypes.h"
#include "base/SessionServices.h"
#include "model/QXCallbackManager.h"
#include "tovcore/Trace.h"
#include "tovmediatypes/MediaTypes.h"

namespace Vistarix {

namespace {
using tovcore::geom::RectT;

// The sequence executor and its creation lock. Both are created on first use
// and kept for the rest of the process (never destroyed, so that late tasks
// and objects released at exit still find them).
std::mutex& CreationLock() {
  static std::mutex* const sLock = new std::mutex;
  return *sLock;
}
tovcore::threads::AsyncThreadedExecutorPtr& ExecutorSlot() {
  static tovcore::threads::AsyncThreadedExecutorPtr* const sExecutor = new tovcore::threads::AsyncThreadedExecutorPtr;
  return *sExecutor;
}

_QXTime64 ZeroTime() { return _QXTime64{0, 1}; }

// Converting a double outside the int range is undefined in C++, so NaN becomes 0 and large values
// stop at the int limits. The rest truncates toward zero: 16.7 gives 16 and -0.5 gives 0.
int TruncateToInt(double v) {
  if (!(v == v)) return 0;
  if (v >= double(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (v <= double(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return int(v);
}
}  // namespace

const char* const QXBaseSequence::kExecutorName = "Tamu Sequence Thread";

QXBaseSequence::QXBaseSequence(QXSequenceType kind, QXNotifyProc notify, void* refCon) {
  std::memset(&mSourceInfo, 0, sizeof mSourceInfo);
  std::memset(&mOpenGuid, 0, sizeof mOpenGuid);
  std::memset(&mNotificationGuid, 0, sizeof mNotificationGuid);
  {
    std::lock_guard<std::mutex> lock(CreationLock());
    tovcore::threads::AsyncThreadedExecutorPtr& slot = ExecutorSlot();
    // Runs under the creation lock, so two objects constructed at once cannot each make an
    // executor.
    if (!slot) slot = tovcore::threads::CreateAsyncThreadedExecutor(kExecutorName, 1, 3);
    mExecutor = slot;
  }
  mKind = kind;
  QXCallbackManager& registry = QXCallbackManager::Instance();
  // The open registration carries the time-out, so the host gets an answer even if the open never
  // finishes. The notification registration has none, since it must last as long as the object.
  mOpenGuid = registry.RegisterProc(notify, refCon, true, nullptr);
  mNotificationGuid = registry.RegisterProc(notify, refCon, false, nullptr);
}

QXBaseSequence::~QXBaseSequence() {
  QXCallbackManager& registry = QXCallbackManager::Instance();
  // Both keys go first, so tasks that still run during the wait below find no registration under
  // them and no longer reach the host through them.
  registry.UnregisterProc(mOpenGuid);
  registry.UnregisterProc(mNotificationGuid);
  CleanupPlayer();
  // A task of the executor that held the last reference must not wait for
  // itself.
  if (mExecutor && !mExecutor->IsCurrentThread()) mExecutor->WaitForAll();
  // Drops this object's reference only; the process-wide slot keeps the executor for later
  // objects.
  mExecutor.reset();
}

tovcore::threads::AsyncThreadedExecutorPtr QXBaseSequence::GetSequenceExecutor() {
  std::lock_guard<std::mutex> lock(CreationLock());
  return ExecutorSlot();
}

void QXBaseSequence::CallOnExecutorAsync(const boost::function<void()>& task) {
  // The pointer is copied out first, so the creation lock is already free when the task is posted.
  const tovcore::threads::AsyncThreadedExecutorPtr executor = GetSequenceExecutor();
  if (executor) executor->Post(task, 0);
}

boost::shared_ptr<QXBaseSequence> QXBaseSequence::GetSharedBase() { throw boost::bad_weak_ptr(); }

void QXBaseSequence::BindPlayer(const boost::shared_ptr<QXBoundPlayer>& player) {
  std::lock_guard<std::mutex> lock(mPlayerMutex);
  mBoundPlayer = player;
}

boost::shared_ptr<QXBoundPlayer> QXBaseSequence::GetBoundPlayer() const {
  std::lock_guard<std::mutex> lock(mPlayerMutex);
  // Yields null once the player has been destroyed, even if nobody unbound it. Otherwise the
  // returned pointer keeps the player alive for the caller's call.
  return mBoundPlayer.lock();
}

void QXBaseSequence::UpdateBoundPlayerOutputOptions() {
  if (const auto player = GetBoundPlayer()) player->ApplyNewVideoClipOptions();
}

void QXBaseSequence::PlayNotify(QXStatusEnum status, _QXTime64 time) {
  if (const auto player = GetBoundPlayer()) player->PlayNotify(status, time);
}

void QXBaseSequence::NotifyIfReady(bool ready) {
  if (const auto player = GetBoundPlayer()) player->NotifyIfReady(ready);
}

bool QXBaseSequence::IsRGBRenderingForced() {
  const auto player = GetBoundPlayer();
  return player && player->SlowCPURendering();
}

void QXBaseSequence::CleanupPlayer() {
  // The player is called without our lock: it calls BindPlayer back.
  const auto player = GetBoundPlayer();
  if (player) {
    TOV_TRACE("Vistarix", 6, "QXBaseSequence::CleanupPlayer");
    player->BindClipToPlayer(nullptr, nullptr, nullptr, nullptr);
  }
  // Clears the link in any case, including when the player has already gone and could not call
  // back.
  BindPlayer(boost::shared_ptr<QXBoundPlayer>());
}

// With unregister set, the registration is removed before the host is called, so of several racing
// answers only one gets through; otherwise it stays for further notifications. The record carries
// data as a bare pointer, not copied here, so the caller keeps the memory valid during the call.
// The registry fills in refCon.
void QXBaseSequence::Notify(const _QXGUID& key, bool unregister, QXStatusEnum status, void* data, uint64_t size,
                            _QXTime64 time, double fraction) {
  _QXResult record = MakeResult(status, kQXSenderClipOrSequence);
  record.binding = mBindingHeader.Get();
  record.data = data;
  record.dataSize = size;
  record.time = time;
  record.fraction = fraction;
  record.guid = key;
  QXCallbackManager& registry = QXCallbackManager::Instance();
  if (unregister)
    registry.NotifyAndUnregisterProc(key, record, status);
  else
    registry.Notify(key, record, status);
}

void QXBaseSequence::CallNotifyAndUnregisterProc(void* data, unsigned long size, boost::rational<long long> time,
                                                 const tovcore::utility::Guid& id, QXStatusEnum status,
                                                 double fraction) {
  CallNotifyProc(data, size, time, id, status, fraction, true);
}

void QXBaseSequence::CallNotifyProc(void* data, unsigned long size, boost::rational<long long> time,
                                    const tovcore::utility::Guid& id, QXStatusEnum status, double fraction,
                                    bool unregister) {
  Notify(ConvertGUID(id), unregister, status, data, size, ConvertTime(time), fraction);
}

void QXBaseSequence::OpenFileNotify(QXStatusEnum status, const char* text, int length) {
  // The first open report uses up the registration, so the time-out and any later report find
  // nothing to call. A negative length is sent as 0; cast directly, -1 would become a huge
  // unsigned size.
  Notify(mOpenGuid, true, status, const_cast<char*>(text), length > 0 ? uint64_t(length) : 0, ZeroTime(), 0.0);
}

void QXBaseSequence::OpenFileNotifyWithString(QXStatusEnum status, char* text, unsigned long length) {
  Notify(mOpenGuid, true, status, text, length, ZeroTime(), 0.0);
}

void QXBaseSequence::GetXMPNotify(const std::string& xmp, unsigned long size, tovcore::utility::Guid id,
                                  QXStatusEnum status) {
  // The host receives a pointer into the caller's string, and size is passed on as given, so it
  // must not exceed the string's length.
  Notify(ConvertGUID(id), true, status, const_cast<char*>(xmp.data()), size, ZeroTime(), 0.0);
}

void QXBaseSequence::CancelOperation(tovcore::utility::Guid* id) {
  if (id) QXCallbackManager::Instance().UnregisterProc(ConvertGUID(*id));
}

// Tries the full area width first and switches to the full height if the result is too tall. For a
// 720x480 picture with square pixels in a 1920x1080 area, full width needs a height of 1280, so
// the height becomes 1080, the width 1080 * 720 / 480 = 1620 and the left offset 150.
void QXBaseSequence::FitClipToRect(const RectT<int>& area, int width, int height, tovmediatypes::PixelAspectRatio par,
                                   RectT<int>& out) {
  const uint32_t num = par.GetNumerator(), den = par.GetDenominator();
  if (width <= 0 || height <= 0 || num == 0 || den == 0) {
    out = area;
  } else {
    const double p = double(num) / double(den);
    const double h = double(height) / p;  // the picture height in square pixels
    double w = area.width;
    double hh = double(area.width) * h / double(width);
    if (hh > double(area.height)) {
      // 64-bit product: the 32-bit one overflows for large areas and pictures.
      w = double(int64_t(area.height) * int64_t(width)) / h;
      hh = area.height;
    }
    // The corner is truncated while the size is rounded to nearest. A 3x2 picture in a 100x100
    // area at the origin is 66.67 high, giving y = 16 and height 67.
    out.x = TruncateToInt((double(area.width) - w) * 0.5 + double(area.x));
    out.y = TruncateToInt((double(area.height) - hh) * 0.5 + double(area.y));
    out.width = TruncateToInt(w + 0.5);
    out.height = TruncateToInt(hh + 0.5);
  }
  TOV_TRACE("QXBaseSequence", 6,
            "QXBaseSequence::FitClipToRect (inRect l,t,r,b,w,h) (outRect l,t,r,b,w,h): ("
                << area.x << ", " << area.y << ", " << int64_t(area.x) + area.width << ", "
                << int64_t(area.y) + area.height << ", " << area.width << ", " << area.height << ") (" << out.x << ", "
                << out.y << ", " << int64_t(out.x) + out.width << ", " << int64_t(out.y) + out.height << ", "
                << out.width << ", " << out.height << ")");
}

void QXBaseSequence::FitFrameToArea(const QXRect* area, int width, int height, tovmediatypes::PixelAspectRatio par,
                                    RectT<int>& areaRect, RectT<int>& out) {
  areaRect = RectT<int>(area->left, area->top, area->right - area->left, area->bottom - area->top);
  FitClipToRect(areaRect, width, height, par, out);
}

boost::rational<long long> QXBaseSequence::GetFrameRateRatioTime() {
  // The media-type framework's own conversion of ticks to seconds, which
  // also decides what the unset duration becomes.
  return boost::rational<long long>(tovmediatypes::TicksToRatioTime(GetVideoFrameRate().GetTicks()));
}

// Multiplies the length in seconds by the frame duration's denominator and drops the fraction. Ten
// seconds at 1/30 gives 300, which equals the frame count; at 1001/30000 it gives 300000, which
// counts units of 1/30000 second, not frames.
int64_t QXBaseSequence::GetDurationInt64() {
  const double d = double(GetFrameRateRatioTime().denominator());
  const boost::rational<long long> duration = GetDuration();
  const double frames = d * (double(duration.numerator()) / double(duration.denominator()));
  if (!(frames == frames)) return 0;
  // The bound lies just under the int64_t maximum of about 9.223e18, so the cast below never sees
  // a value it cannot represent.
  if (frames >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (frames <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return int64_t(frames);
}

}  // namespace Vistarix
