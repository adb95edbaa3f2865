/*
 * Drives the process-wide callback registry with real procedures and checks when a registration is
 * called, replaced, kept or dropped. A test hands a Recorder to the registry as the refCon, then
 * reads the call count and last result back from it. The fixture adds a session executor and a
 * shortened clock, so that time-outs land on an executor the test can wait for or take away. The
 * registry outlives the tests while the recorders are locals, so a registration that survives the
 * calls under test is removed before the test ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "NotifyRecorder.h"
#include "base/SessionServices.h"
#include "model/QXCallbackManager.h"
#include "tovcore/Clock.h"
#include "tovcore/Threads.h"

using namespace Vistarix;
using modeltest::Recorder;

namespace {
QXCallbackManager& Registry() { return QXCallbackManager::sQXCallbackManager; }

// Clearing with memset zeroes padding bytes too, which the whole-record memcmp in
// TimeoutAnswersStatusFourOnce needs on its expected side.
_QXResult Zero() {
  _QXResult r;
  std::memset(&r, 0, sizeof r);
  return r;
}

// Sets just the first and last of the sixteen bytes, so a test decides exactly where two keys
// differ: Key(0x10, 0xEE) and Key(0x11, 0xEE) share their first fifteen bytes.
_QXGUID Key(uint8_t last, uint8_t first = 0) {
  _QXGUID g;
  std::memset(&g, 0, sizeof g);
  reinterpret_cast<uint8_t*>(&g)[0] = first;
  reinterpret_cast<uint8_t*>(&g)[15] = last;
  return g;
}

bool Same(const _QXGUID& a, const _QXGUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Installs a session executor and runs long waits a thousand times faster.
class CallbackRegistryTimeout : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be in force before a time-out is posted: the 30 s wait then comes due after 30 ms.
    tovcore::clock::SetTimeScale(0.001);
    mSession = tovcore::threads::CreateAsyncThreadedExecutor("Kroff render thread", 1, 3);
    SetSessionExecutorForTesting(mSession);
  }
  void TearDown() override {
    // The installed reference goes first, so that the reset below gives up the fixture's own one
    // afterwards. The clock returns to normal last because the scale is global and would shorten
    // the waits of later tests.
    SetSessionExecutorForTesting(tovcore::threads::AsyncThreadedExecutorPtr());
    mSession.reset();
    tovcore::clock::SetTimeScale(1.0);
  }
  // Returns once every time-out posted so far has come due and run: a marker
  // with the same delay, posted later, runs after them.
  void RunDueTimeouts() {
    std::mutex m;
    std::condition_variable cv;
    bool ran = false;
    mSession->Post(
        [&] {
          // Setting the flag and notifying under the mutex keeps the waiter from returning, and
          // destroying the local condition variable, while notify_all is still running.
          std::lock_guard<std::mutex> lock(m);
          ran = true;
          cv.notify_all();
        },
        QXCallbackManager::kTimeoutMs);
    std::unique_lock<std::mutex> lock(m);
    // The predicate also covers a marker that ran before the wait began; without it that
    // notification would be lost.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return ran; }));
  }
  tovcore::threads::AsyncThreadedExecutorPtr mSession;
};
}  // namespace

TEST(CallbackRegistry, RegisterReplaceAndNewKeys) {
  Recorder a, b;
  const _QXGUID k1 = Registry().RegisterProc(&Recorder::Proc, &a, false, nullptr);
  // The same procedure and refCon register twice under two different keys, so identity lies in the
  // key and not in what is registered.
  const _QXGUID k2 = Registry().RegisterProc(&Recorder::Proc, &a, false, nullptr);
  EXPECT_FALSE(Same(k1, k2));
  const _QXGUID given = Key(7, 0xA1);
  EXPECT_TRUE(Same(Registry().RegisterProc(&Recorder::Proc, &a, false, &given), given));
  Registry().RegisterProc(&Recorder::Proc, &b, false, &given);  // replaces
  _QXResult r = Zero();
  Registry().NotifyAndUnregisterProc(given, r, kQXSuccess);
  EXPECT_EQ(a.Calls(), 0);
  EXPECT_EQ(b.Calls(), 1);
  // The record went in with a zeroed refCon; the registry writes the registered one into the
  // caller's own record.
  EXPECT_EQ(r.refCon, &b);
  Registry().UnregisterProc(k1);
  Registry().UnregisterProc(k2);
}

TEST(CallbackRegistry, NotifyKeepsAndNotifyAndUnregisterRemoves) {
  Recorder rec;
  const _QXGUID keep = Registry().RegisterProc(&Recorder::Proc, &rec, false, nullptr);
  _QXResult r = Zero();
  r.status = kQXPrepareMedia;
  Registry().Notify(keep, r, kQXPrepareMedia);
  Registry().Notify(keep, r, kQXPrepareMedia);
  EXPECT_EQ(rec.Calls(), 2);
  EXPECT_EQ(rec.lastStatus, kQXPrepareMedia);
  EXPECT_TRUE(Registry().GUIDExists(keep));

  Registry().NotifyAndUnregisterProc(keep, r, kQXSuccess);
  // The second answer finds no entry and does nothing, so the count goes from 2 to 3 and not to 4.
  Registry().NotifyAndUnregisterProc(keep, r, kQXSuccess);
  EXPECT_EQ(rec.Calls(), 3);
  EXPECT_FALSE(Registry().GUIDExists(keep));

  const _QXGUID cancelled = Registry().RegisterProc(&Recorder::Proc, &rec, false, nullptr);
  Registry().UnregisterProc(cancelled);
  EXPECT_FALSE(Registry().GUIDExists(cancelled));
  // Both ways of answering an unregistered key are silent no-ops, which leaves the count at 3.
  Registry().Notify(cancelled, r, kQXSuccess);
  Registry().NotifyAndUnregisterProc(cancelled, r, kQXSuccess);
  EXPECT_EQ(rec.Calls(), 3);

  // A null procedure is kept and counted but never called.
  const _QXGUID silent = Registry().RegisterProc(nullptr, &rec, true, nullptr);
  EXPECT_TRUE(Registry().GUIDExists(silent));
  Registry().Notify(silent, r, kQXSuccess);
  EXPECT_TRUE(Registry().GUIDExists(silent));
  Registry().NotifyAndUnregisterProc(silent, r, kQXSuccess);
  EXPECT_FALSE(Registry().GUIDExists(silent));
  EXPECT_EQ(rec.Calls(), 3);
}

TEST(CallbackRegistry, KeysOrderByUnsignedBytes) {
  const cmp_GUID less;
  struct Row {
    _QXGUID a, b;
    bool aLess, bLess;
  } rows[] = {
      {Key(1), Key(2), true, false},
      {Key(0x7F), Key(0x80), true, false},     // unsigned: 0x80 after 0x7F
      {Key(0xFF, 0), Key(0, 1), true, false},  // the first differing byte decides
      {Key(5), Key(5), false, false},
  };
  // Both directions are checked because for equal keys neither may be less; that is how an ordered
  // container recognises a key it already holds.
  for (const Row& r : rows) {
    EXPECT_EQ(less(r.a, r.b), r.aLess);
    EXPECT_EQ(less(r.b, r.a), r.bLess);
  }
  Recorder x, y;
  // The keys differ in their last byte alone. A comparison that stopped short of it would treat
  // them as one, and the second registration would replace the first.
  const _QXGUID kx = Key(0x10, 0xEE), ky = Key(0x11, 0xEE);
  Registry().RegisterProc(&Recorder::Proc, &x, false, &kx);
  Registry().RegisterProc(&Recorder::Proc, &y, false, &ky);
  _QXResult r = Zero();
  Registry().NotifyAndUnregisterProc(ky, r, kQXSuccess);
  EXPECT_EQ(x.Calls(), 0);
  EXPECT_EQ(y.Calls(), 1);
  EXPECT_TRUE(Registry().GUIDExists(kx));
  Registry().UnregisterProc(kx);
}

// Eight threads answer one key together, and exactly one may find the entry and call the
// procedure. Fifty rounds are run because in a single round the threads could happen to go one
// after another.
TEST(CallbackRegistry, RacingAnswersCallOnce) {
  for (int round = 0; round < 50; ++round) {
    Recorder rec;
    const _QXGUID key = Registry().RegisterProc(&Recorder::Proc, &rec, false, nullptr);
    // The count has to match the number of threads started below, since each arrives once.
    tovcore::threads::SyncPoint start(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] {
        start.Arrive();
        // Each thread needs a record of its own, as the registry writes the refCon into it.
        _QXResult r = Zero();
        Registry().NotifyAndUnregisterProc(key, r, kQXSuccess);
      });
    // Joining comes before the count is read and before the locals captured by reference go out of
    // scope.
    for (auto& t : threads) t.join();
    ASSERT_EQ(rec.Calls(), 1) << "round " << round;
  }
}

namespace {
// Outer runs as a registry procedure and goes back into the registry to register, notify,
// unregister and look up. If the registry held a non-recursive lock while calling a procedure,
// this would deadlock.
struct Reentrant {
  int calls = 0;
  bool innerCalled = false;
  static void Inner(_QXResult* r, QXStatusEnum) { static_cast<Reentrant*>(r->refCon)->innerCalled = true; }
  static void Outer(_QXResult* r, QXStatusEnum) {
    Reentrant* self = static_cast<Reentrant*>(r->refCon);
    ++self->calls;
    QXCallbackManager& registry = QXCallbackManager::Instance();
    const _QXGUID inner = registry.RegisterProc(&Reentrant::Inner, self, false, nullptr);
    _QXResult record = Zero();
    registry.Notify(inner, record, kQXSuccess);
    // Notify keeps the registration, so the inner one has to be removed by hand or it would
    // outlive the state object.
    registry.UnregisterProc(inner);
    const _QXGUID cancelled = registry.RegisterProc(&Reentrant::Inner, self, false, nullptr);
    registry.UnregisterProc(cancelled);
    (void)registry.GUIDExists(r->guid);
  }
};
}  // namespace

TEST(CallbackRegistry, ProcedureMayUseTheRegistry) {
  Reentrant state;
  const _QXGUID key = Registry().RegisterProc(&Reentrant::Outer, &state, false, nullptr);
  _QXResult r = Zero();
  // The test fills in the key itself, so that Outer has one to look up. Outer ignores the answer,
  // because under NotifyAndUnregisterProc the entry may already be gone.
  r.guid = key;
  Registry().Notify(key, r, kQXSuccess);
  Registry().NotifyAndUnregisterProc(key, r, kQXSuccess);
  EXPECT_EQ(state.calls, 2);
  EXPECT_TRUE(state.innerCalled);
}

TEST_F(CallbackRegistryTimeout, TimeoutAnswersStatusFourOnce) {
  Recorder rec;
  const _QXGUID key = Registry().RegisterProc(&Recorder::Proc, &rec, true, nullptr);
  // The first call is awaited, then a later marker; a time-out that fired twice would show in the
  // count by then.
  ASSERT_TRUE(rec.WaitForCalls(1));
  RunDueTimeouts();
  EXPECT_EQ(rec.Calls(), 1);
  EXPECT_EQ(rec.lastStatus, kQXOffline);
  EXPECT_FALSE(Registry().GUIDExists(key));
  // Everything but status and refCon is zero: sender kind 0, no binding.
  _QXResult expected = Zero();
  // The guid is among the zero fields, so a procedure cannot tell from a time-out record which key
  // it belonged to.
  expected.status = kQXOffline;
  expected.refCon = &rec;
  EXPECT_EQ(std::memcmp(&rec.last, &expected, sizeof expected), 0);
  EXPECT_EQ(rec.last.senderKind, 0u);
  EXPECT_EQ(rec.last.binding, nullptr);
}

TEST_F(CallbackRegistryTimeout, AnsweredRegistrationGetsNoTimeout) {
  Recorder rec;
  const _QXGUID key = Registry().RegisterProc(&Recorder::Proc, &rec, true, nullptr);
  _QXResult r = Zero();
  Registry().NotifyAndUnregisterProc(key, r, kQXSuccess);
  // Waiting past the due time shows that the time-out neither adds a call nor overwrites the
  // success status.
  RunDueTimeouts();
  EXPECT_EQ(rec.Calls(), 1);
  EXPECT_EQ(rec.lastStatus, kQXSuccess);
}

TEST_F(CallbackRegistryTimeout, StaleTimeoutLeavesALaterRegistrationAlone) {
  Recorder first, second;
  // A key chosen by the caller can be used again. A time-out that looked up the key alone would
  // find the second registration and answer it.
  const _QXGUID key = Key(0x42, 0x99);
  Registry().RegisterProc(&Recorder::Proc, &first, true, &key);
  Registry().UnregisterProc(key);
  // The same key again, now without a time-out: the first one's must not fire.
  Registry().RegisterProc(&Recorder::Proc, &second, false, &key);
  RunDueTimeouts();
  EXPECT_EQ(first.Calls(), 0);
  EXPECT_EQ(second.Calls(), 0);
  EXPECT_TRUE(Registry().GUIDExists(key));
  Registry().UnregisterProc(key);
}

TEST_F(CallbackRegistryTimeout, NoTimeoutWithoutSessionOrProcedure) {
  Recorder rec;
  const _QXGUID nullProc = Registry().RegisterProc(nullptr, &rec, true, nullptr);
  EXPECT_EQ(mSession->PendingCount(), 0u);
  // Only the installed reference is dropped. The fixture still holds the executor, so its pending
  // count and the marker keep working.
  SetSessionExecutorForTesting(tovcore::threads::AsyncThreadedExecutorPtr());
  const _QXGUID noSession = Registry().RegisterProc(&Recorder::Proc, &rec, true, nullptr);
  EXPECT_EQ(mSession->PendingCount(), 0u);
  RunDueTimeouts();
  EXPECT_EQ(rec.Calls(), 0);
  EXPECT_TRUE(Registry().GUIDExists(noSession));
  EXPECT_TRUE(Registry().GUIDExists(nullProc));
  Registry().UnregisterProc(noSession);
  Registry().UnregisterProc(nullProc);
}

TEST_F(CallbackRegistryTimeout, TimeoutNotYetDueIsDroppedWithTheSession) {
  tovcore::clock::SetTimeScale(1.0);  // the full 30 s: not due while this test runs
  Recorder rec;
  const _QXGUID key = Registry().RegisterProc(&Recorder::Proc, &rec, true, nullptr);
  EXPECT_EQ(mSession->PendingCount(), 1u);
  // The session goes: its executor is released and joined.
  SetSessionExecutorForTesting(tovcore::threads::AsyncThreadedExecutorPtr());
  mSession.reset();
  EXPECT_EQ(rec.Calls(), 0);  // never early
  // The entry outlives the executor that held its time-out, so it must be removed by hand before
  // rec leaves scope.
  EXPECT_TRUE(Registry().GUIDExists(key));
  Registry().UnregisterProc(key);
}
