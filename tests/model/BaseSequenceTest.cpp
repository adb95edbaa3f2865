/*
 * Checks what sequences and clips share through their base class, using a small test subclass, a
 * recorder for notifications and a fake player. Constructing an object registers two callback
 * GUIDs and, if a session executor is set, may schedule an open time-out; answering or destroying
 * the object takes registrations back. Tasks run on one executor common to the objects, and a
 * destructor waits for tasks queued before it unless it runs on that executor itself. Executor,
 * callback registry, dispatcher address and time scale are process-wide, so a test that changes
 * the session, dispatcher or scale restores it before it ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>

#include "NotifyRecorder.h"
#include "TestSequence.h"
#include "support/TraceCapture.h"
#include "base/KroffTypes.h"
#include "base/SessionServices.h"
#include "model/QXCallbackManager.h"
#include "tovcore/Clock.h"

using namespace Vistarix;
using modeltest::Recorder;
using tovcore::geom::RectT;

namespace {
// Runs `fn` on the sequence executor and waits for it.
void OnExecutor(const std::function<void()>& fn) {
  std::promise<void> done;
  QXBaseSequence::CallOnExecutorAsync([&] {
    fn();
    done.set_value();
  });
  // The limit turns a stuck executor into a failure instead of a hang. The assertion leaves just
  // this helper, so the calling test carries on and must check what the task was to produce.
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// Records what a bound object tells its player. Binding goes through the player, which informs the
// object in turn. The object keeps a weak reference and this class a raw pointer, so a dying
// object has to unbind itself. Instances must be held by a boost::shared_ptr, because
// shared_from_this is called when binding.
class FakePlayer : public QXBoundPlayer, public boost::enable_shared_from_this<FakePlayer> {
 public:
  bool BindClipToPlayer(QXBaseSequence* object, DrawFrameParams*, QXNotifyProc, void*) override {
    // The previous object is released first, so it no longer reports to this player once another
    // is bound. Unbinding, with a null object, also passes here, even when the previous object is
    // in the middle of its destructor.
    if (mBound) mBound->BindPlayer(boost::shared_ptr<QXBoundPlayer>());
    mBound = object;
    if (object) object->BindPlayer(shared_from_this());
    // Counts unbinding as well: a bind followed by an unbind makes 2.
    ++mBinds;
    return true;
  }
  void ApplyNewVideoClipOptions() override { ++mOptions; }
  void PlayNotify(QXStatusEnum status, _QXTime64 time) override {
    mLastStatus = status;
    mLastTime = time;
  }
  void NotifyIfReady(bool ready) override { mReady = ready; }
  void BindNotify(QXStatusEnum) override {}
  // Answers true so that IsRGBRenderingForced tells a bound object from an unbound one, for which
  // it is false.
  bool SlowCPURendering() override { return true; }

  QXBaseSequence* mBound = nullptr;
  int mBinds = 0, mOptions = 0;
  QXStatusEnum mLastStatus = kQXSuccess;
  _QXTime64 mLastTime{0, 0};
  bool mReady = false;
};
}  // namespace

TEST(BaseSequence, SharedExecutorIsCreatedOnceAndOutlivesItsObjects) {
  // Two threads construct at the same time, so that making the shared executor can race. Both
  // objects must end up with the same one.
  std::unique_ptr<TestSequence> a, b;
  std::thread ta([&] { a.reset(new TestSequence(nullptr, nullptr)); });
  std::thread tb([&] { b.reset(new TestSequence(nullptr, nullptr, kQXClipKind)); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a->GetExecutor());
  EXPECT_EQ(a->GetExecutor(), b->GetExecutor());
  EXPECT_EQ(a->GetExecutor()->GetName(), "Tamu Sequence Thread");
  EXPECT_EQ(a->GetKind(), kQXSequenceKind);
  EXPECT_EQ(b->GetKind(), kQXClipKind);
  // Held across both resets, so the comparison afterwards is with the same live executor and not
  // with a new one.
  const auto executor = a->GetExecutor();
  a.reset();
  b.reset();
  EXPECT_EQ(QXBaseSequence::GetSequenceExecutor(), executor);
  std::string name;
  OnExecutor([&] { name = tovcore::threads::GetCurrentThreadName(); });
  EXPECT_EQ(name, "Tamu Sequence Thread");
}

TEST(BaseSequence, HandleAndRegistrations) {
  Recorder rec;
  TestSequence s(&Recorder::Proc, &rec);
  EXPECT_EQ(s.GetBindingHeader()->owner, &s);
  // The handle carries the dispatcher lent when it was made; none without a session.
  EXPECT_EQ(s.GetBindingHeader()->dispatcher, nullptr);
  int dispatcher = 0;
  SetDispatcherAddress(&dispatcher);
  // The temporary lives to the end of this statement, long enough to read its handle. The earlier
  // object keeps its null dispatcher, because the address is taken once, at construction.
  EXPECT_EQ(TestSequence(nullptr, nullptr).GetBindingHeader()->dispatcher, &dispatcher);
  SetDispatcherAddress(nullptr);
  EXPECT_EQ(s.GetBindingHeader()->dispatcher, nullptr);
  EXPECT_TRUE(QXCallbackManager::Instance().GUIDExists(s.GetOpenGuid()));
  EXPECT_TRUE(QXCallbackManager::Instance().GUIDExists(s.GetNotificationGuid()));
  // Both are made even without a procedure.
  const auto silent = std::make_unique<TestSequence>(nullptr, nullptr);
  EXPECT_TRUE(QXCallbackManager::Instance().GUIDExists(silent->GetOpenGuid()));
  // Copied by value, since the object that owns them is destroyed next and its destructor must
  // remove both registrations.
  const _QXGUID open = silent->GetOpenGuid(), notification = silent->GetNotificationGuid();
  const_cast<std::unique_ptr<TestSequence>&>(silent).reset();
  EXPECT_FALSE(QXCallbackManager::Instance().GUIDExists(open));
  EXPECT_FALSE(QXCallbackManager::Instance().GUIDExists(notification));
}

TEST(BaseSequence, OpenFileNotifyRecordThenSilence) {
  Recorder rec;
  TestSequence s(&Recorder::Proc, &rec);
  s.OpenFileNotify(kQXSuccess, nullptr, 0);
  // The first call used up the registration, so the repeat finds no procedure and the recorder
  // still counts one call.
  s.OpenFileNotify(kQXSuccess, nullptr, 0);
  ASSERT_EQ(rec.Calls(), 1);
  const _QXResult& r = rec.last;
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.senderKind, 1u);
  EXPECT_EQ(r.binding, s.GetBindingHeader());
  EXPECT_EQ(r.data, nullptr);
  EXPECT_EQ(r.dataSize, 0u);
  EXPECT_EQ(r.refCon, &rec);
  EXPECT_EQ(r.time.numerator, 0);
  EXPECT_EQ(r.time.denominator, 1);
  EXPECT_EQ(r.fraction, 0.0);
  EXPECT_EQ(std::memcmp(&r.guid, &s.GetOpenGuid(), 16), 0);
  EXPECT_FALSE(QXCallbackManager::Instance().GUIDExists(s.GetOpenGuid()));
}

TEST(BaseSequence, NotifyHelpers) {
  Recorder rec;
  TestSequence s(nullptr, nullptr);
  QXCallbackManager& registry = QXCallbackManager::Instance();
  // The object itself has no procedure. The helpers find the receiver by the GUID they are given,
  // not by the object's own registrations.
  const tovcore::utility::Guid id = ConvertGUID(registry.RegisterProc(&Recorder::Proc, &rec, false, nullptr));
  char payload[] = "frame";
  // The id remains registered after this call, which the next helper relies on. GetXMPNotify then
  // removes it, so the third call reaches nobody.
  s.CallNotifyProc(payload, 5, boost::rational<long long>(3, 2), id, kQXConformProgress, 0.25, false);
  ASSERT_EQ(rec.Calls(), 1);
  EXPECT_EQ(rec.last.data, payload);
  EXPECT_EQ(rec.last.dataSize, 5u);
  EXPECT_EQ(rec.last.time.numerator, 3);
  EXPECT_EQ(rec.last.time.denominator, 2);
  EXPECT_EQ(rec.last.fraction, 0.25);
  EXPECT_EQ(rec.last.status, uint32_t(kQXConformProgress));
  EXPECT_EQ(rec.lastStatus, kQXConformProgress);
  EXPECT_EQ(rec.last.binding, s.GetBindingHeader());
  EXPECT_EQ(ConvertGUID(rec.last.guid), id);

  const std::string xmp = "<xmp/>";  // the record's data is valid only while xmp lives
  s.GetXMPNotify(xmp, 6, id, kQXSuccess);
  ASSERT_EQ(rec.Calls(), 2);
  EXPECT_EQ(std::string(static_cast<char*>(rec.last.data), rec.last.dataSize), "<xmp/>");
  s.CallNotifyAndUnregisterProc(nullptr, 0, 0, id, kQXSuccess, 0);  // gone: silent
  EXPECT_EQ(rec.Calls(), 2);

  tovcore::utility::Guid cancelled = ConvertGUID(registry.RegisterProc(&Recorder::Proc, &rec, false, nullptr));
  // Cancelling removes the registration but leaves the caller's GUID as it is, so the same value
  // can be passed again to try the unregistered case.
  s.CancelOperation(&cancelled);
  EXPECT_FALSE(registry.GUIDExists(ConvertGUID(cancelled)));
  s.CancelOperation(&cancelled);  // not registered: ignored
}

TEST(BaseSequence, OpenTimeout) {
  // Shrinks delays to a thousandth, so that the open time-out can be waited for in a test.
  tovcore::clock::SetTimeScale(0.001);
  const auto session = tovcore::threads::CreateAsyncThreadedExecutor("Kroff render thread", 1, 3);
  // Must come before the objects below, because their constructors schedule the time-outs on
  // whatever session executor is set at that moment.
  SetSessionExecutorForTesting(session);
  Recorder never, opened, quiet;
  {
    TestSequence waiting(&Recorder::Proc, &never);
    TestSequence answered(&Recorder::Proc, &opened);
    TestSequence noProc(nullptr, &quiet);
    answered.OpenFileNotify(kQXSuccess, nullptr, 0);
    ASSERT_TRUE(never.WaitForCalls(1));
    // A marker due after both time-outs.
    std::promise<void> marker;
    // Posted after the three constructors with the same delay, so it falls due after their
    // time-outs. Once it has run, the call counts are final: a late second call for the answered
    // object would already show.
    session->Post([&] { marker.set_value(); }, QXCallbackManager::kTimeoutMs);
    ASSERT_EQ(marker.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(never.Calls(), 1);
    EXPECT_EQ(never.lastStatus, kQXOffline);
    // The time-out record does not come from the object: sender kind 0 and no binding, against
    // kind 1 and a handle in an ordinary open notification. The receiver can rely on refCon alone.
    EXPECT_EQ(never.last.senderKind, 0u);
    EXPECT_EQ(never.last.binding, nullptr);
    EXPECT_EQ(never.last.refCon, &never);
    EXPECT_EQ(opened.Calls(), 1);
    EXPECT_EQ(opened.lastStatus, kQXSuccess);
    EXPECT_EQ(quiet.Calls(), 0);
  }
  SetSessionExecutorForTesting(tovcore::threads::AsyncThreadedExecutorPtr());
  // The marker may still count as running after it released the wait.
  session->WaitForAll();
  ASSERT_EQ(session->PendingCount(), 0u);
  {
    // No session: no time-out is scheduled at all.
    Recorder lonely;
    TestSequence s(&Recorder::Proc, &lonely);
    // The old executor is still alive here but no longer set as the session. Its empty queue shows
    // that the constructor did not reach it, while the registration is made all the same.
    EXPECT_EQ(session->PendingCount(), 0u);
    EXPECT_TRUE(QXCallbackManager::Instance().GUIDExists(s.GetOpenGuid()));
  }
  tovcore::clock::SetTimeScale(1.0);
}

TEST(BaseSequence, DestructorWaitsForEarlierTasksButNotOnTheExecutor) {
  auto s = std::make_unique<TestSequence>(nullptr, nullptr);
  std::atomic<bool> earlierTaskRan{false};
  QXBaseSequence::CallOnExecutorAsync([&] {
    // The delay makes it likely that the reset below starts while this task is unfinished. A
    // destructor that did not wait would then return before the flag is set.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    earlierTaskRan = true;
  });
  s.reset();
  EXPECT_TRUE(earlierTaskRan);

  // The last reference dropped inside a task returns at once.
  boost::shared_ptr<TestSequence> shared = boost::make_shared<TestSequence>(nullptr, nullptr);
  std::promise<void> released;
  // The task holds a copy besides the outer pointer, and both are dropped inside it, so the
  // destructor runs on the executor. Waiting there for earlier tasks would mean waiting for
  // itself, and the promise would never be set.
  QXBaseSequence::CallOnExecutorAsync([&, held = shared]() mutable {
    shared.reset();
    held.reset();
    released.set_value();
  });
  EXPECT_EQ(released.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST(BaseSequence, BoundPlayerIsHeldWeakly) {
  TestSequence s(nullptr, nullptr);
  EXPECT_FALSE(s.IsRGBRenderingForced());
  s.PlayNotify(kQXPlayStart, _QXTime64{1, 1});  // nothing bound: nothing happens
  auto player = boost::make_shared<FakePlayer>();
  player->BindClipToPlayer(&s, nullptr, nullptr, nullptr);
  EXPECT_EQ(s.GetBoundPlayer(), player);
  s.PlayNotify(kQXPlayStart, _QXTime64{3, 2});
  s.NotifyIfReady(true);
  s.UpdateBoundPlayerOutputOptions();
  EXPECT_EQ(player->mLastStatus, kQXPlayStart);
  EXPECT_EQ(player->mLastTime.numerator, 3);
  EXPECT_TRUE(player->mReady);
  EXPECT_EQ(player->mOptions, 1);
  EXPECT_TRUE(s.IsRGBRenderingForced());
  // A player that has gone leaves no dangling pointer behind.
  player.reset();
  // The player went away without unbinding. The weak reference now yields nothing, and the
  // notification below is dropped quietly.
  EXPECT_FALSE(s.GetBoundPlayer());
  EXPECT_FALSE(s.IsRGBRenderingForced());
  s.PlayNotify(kQXPlayStop, _QXTime64{0, 1});
}

TEST(BaseSequence, DestroyingABoundObjectUnbindsThePlayer) {
  auto player = boost::make_shared<FakePlayer>();
  {
    TestSequence s(nullptr, nullptr);
    player->BindClipToPlayer(&s, nullptr, nullptr, nullptr);
    EXPECT_EQ(player->mBound, &s);
  }
  EXPECT_EQ(player->mBound, nullptr);
  // One bind from the test and one from the destructor, which calls the player with a null object.
  EXPECT_EQ(player->mBinds, 2);
}

TEST(BaseSequence, FitClipToRect) {
  struct Row {
    const char* what;
    RectT<int> area;
    int width, height;
    uint32_t parNum, parDen;
    // With a 1080 x 1920 picture, the width is 1080 * 1080 / 1920 = 607.5, rounded to 608, and x
    // is (1920 - 607.5) / 2 = 656.25, cut to 656. The position comes from the unrounded size: in
    // the last row the height is just above 0, so y is just under 1 and becomes 0, where a height
    // of exactly 0 would give 1.
    RectT<int> expected;
  } rows[] = {
      {"landscape into HD", {0, 0, 1920, 1080}, 4000, 3000, 1, 1, {240, 0, 1440, 1080}},
      {"portrait: size rounded, position truncated", {0, 0, 1920, 1080}, 1080, 1920, 1, 1, {656, 0, 608, 1080}},
      {"non-square pixels", {0, 0, 1920, 1080}, 720, 480, 10, 11, {223, 0, 1473, 1080}},
      {"offset area, full width", {10, 20, 640, 480}, 1920, 1080, 1, 1, {10, 80, 640, 360}},
      {"32-bit product would overflow", {0, 0, 100000, 50000}, 50000, 60000, 1, 1, {29166, 0, 41667, 50000}},
      {"zero width", {1, 2, 30, 40}, 0, 100, 1, 1, {1, 2, 30, 40}},
      {"zero height", {1, 2, 30, 40}, 100, 0, 1, 1, {1, 2, 30, 40}},
      {"negative picture size", {1, 2, 30, 40}, -100, 100, 1, 1, {1, 2, 30, 40}},
      {"huge picture, tiny area", {0, 0, 2, 2}, 2000000000, 1, 1, 1, {0, 0, 2, 0}},
  };
  for (const Row& r : rows) {
    // Starts with values no row expects, so a call that returns without writing the result fails.
    // Pictures with a zero or negative side must yield the whole area.
    RectT<int> out(-1, -1, -1, -1);
    QXBaseSequence::FitClipToRect(r.area, r.width, r.height, tovmediatypes::PixelAspectRatio(r.parNum, r.parDen), out);
    EXPECT_EQ(out, r.expected) << r.what << ": " << out.x << "," << out.y << " " << out.width << "x" << out.height;
  }
  // This type holds edges, whereas RectT holds position and size: 650 - 10 = 640 and 500 - 20 =
  // 480. The picture is then 640 * 1080 / 1920 = 360 high and starts at 20 + (480 - 360) / 2 = 80.
  const QXRect area{10, 20, 650, 500};
  RectT<int> areaRect, out;
  QXBaseSequence::FitFrameToArea(&area, 1920, 1080, tovmediatypes::PixelAspectRatio(1, 1), areaRect, out);
  EXPECT_EQ(areaRect, RectT<int>(10, 20, 640, 480));
  EXPECT_EQ(out, RectT<int>(10, 80, 640, 360));
}

TEST(BaseSequence, FitClipToRectTrace) {
  TraceCapture capture("QXBaseSequence:6");
  RectT<int> out;
  QXBaseSequence::FitClipToRect(RectT<int>(10, 20, 640, 480), 1920, 1080, tovmediatypes::PixelAspectRatio(1, 1), out);
  // Each rectangle is traced as four edges followed by its size, so the fitted bottom edge is 80 +
  // 360 = 440.
  const std::vector<std::string> expected = {
      "QXBaseSequence::FitClipToRect (inRect l,t,r,b,w,h) (outRect l,t,r,b,w,h): (10, 20, 650, 500, 640, 480) "
      "(10, 80, 650, 440, 640, 360)"};
  EXPECT_EQ(capture.Messages("QXBaseSequence"), expected);
}

TEST(BaseSequence, DurationInFrameUnits) {
  TestSequence s(nullptr, nullptr);
  EXPECT_EQ(s.GetFrameRateRatioTime(), boost::rational<long long>(1, 30));
  EXPECT_EQ(s.GetDurationInt64(), 300);
  s.mFrameRate = tovmediatypes::FrameRate(tovmediatypes::kTicksPerSecond / 30000 * 1001);
  EXPECT_EQ(s.GetFrameRateRatioTime(), boost::rational<long long>(1001, 30000));
  // The unit is one over the denominator of the frame duration, not the frame itself: 10 s * 30000
  // = 300000, although about 299.7 frames of 1001/30000 s fit. At 1/30 s the two agree, which
  // gives the 300 above.
  EXPECT_EQ(s.GetDurationInt64(), 300000);
  s.mDuration = boost::rational<long long>(-7, 2);
  s.mFrameRate = tovmediatypes::FrameRate(tovmediatypes::kTicksPerSecond / 25);
  // -7/2 * 25 = -87.5, and dropping the fraction gives -87 where rounding down would give -88.
  EXPECT_EQ(s.GetDurationInt64(), -87);  // toward zero
  // The frame duration is the media-type framework's seconds of its ticks,
  // the unset duration and one of no ticks included.
  for (int64_t ticks : {int64_t(8467200000), int64_t(8475667200), int64_t(1), int64_t(0), tovmediatypes::kTicksUnset}) {
    s.mFrameRate = tovmediatypes::FrameRate(ticks);
    const tovmediatypes::RatioTime expected = tovmediatypes::TicksToRatioTime(ticks);
    EXPECT_EQ(s.GetFrameRateRatioTime().numerator(), expected.numerator()) << ticks;
    EXPECT_EQ(s.GetFrameRateRatioTime().denominator(), expected.denominator()) << ticks;
  }
}

TEST(BaseSequence, OutputOptionsAreStoredAndTellTheBoundPlayer) {
  TestSequence s(nullptr, nullptr);
  auto player = boost::make_shared<FakePlayer>();
  player->BindClipToPlayer(&s, nullptr, nullptr, nullptr);
  // A zeroed record of the full length, in which just the first two 8-byte fields are filled in.
  // Copying with memcpy avoids writing through a pointer of another type.
  std::vector<uint8_t> record(QX_OUTPUT_OPTIONS_RECORD_LENGTH, 0);
  const uint64_t header = 24, table = 10125;
  std::memcpy(record.data(), &header, 8);
  std::memcpy(record.data() + 8, &table, 8);
  s.SetOutputOptions(reinterpret_cast<const _QXOutputOptions*>(record.data()));
  EXPECT_EQ(player->mOptions, 1);
  ASSERT_TRUE(s.GetOutputOptions());
  EXPECT_TRUE(s.GetOutputInterpolator());
  // A refused record keeps the options and tells nobody.
  const uint64_t badTable = 7;
  // Changes the second field alone, so the refusal is due to it. The player's count staying at 1
  // shows that the check comes before both storing and notifying.
  std::memcpy(record.data() + 8, &badTable, 8);
  s.SetOutputOptions(reinterpret_cast<const _QXOutputOptions*>(record.data()));
  EXPECT_EQ(player->mOptions, 1);
  EXPECT_TRUE(s.GetOutputOptions());
  player->BindClipToPlayer(nullptr, nullptr, nullptr, nullptr);
}
