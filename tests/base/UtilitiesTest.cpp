/*
 * Checks the small helpers of the base folder: timers, log text, localisation, the error manager,
 * the registry of shared objects and the calls into the host. The tests build timers, managers and
 * registries locally, but also touch state shared by the whole process: the clock, the installed
 * localizer, the framework's error manager and the list of pending errors. The clock and the
 * framework's error manager are given back with null before a test ends, while the localizer stays
 * installed. Pending errors are emptied at both ends of the test that counts them.
 */
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <cstring>
#include <stdexcept>

#include "support/TraceCapture.h"
#include "base/LogHelper.h"
#include "base/MyTimer.h"
#include "base/QXNotify.h"
#include "base/RawPointerAbstractor.h"
#include "base/VistaroErrorManager.h"
#include "tovcore/Clock.h"
#include "tovcore/UTF.h"

using namespace Vistarix;

namespace {
// Nanoseconds: 1000000 is a millisecond. A test moves the time by hand, and it carries over into
// the next test, so only differences count.
uint64_t sNow = 0;
uint64_t FakeClock() { return sNow; }
// The destructor withdraws the fake clock on every way out of a test, also when a failed ASSERT
// returns early.
struct FakeClockScope {
  FakeClockScope() { tovcore::clock::SetClockForTesting(&FakeClock); }
  ~FakeClockScope() { tovcore::clock::SetClockForTesting(nullptr); }
};
}  // namespace

TEST(Timers, AccumulateFinishedRuns) {
  FakeClockScope clock;
  MyTimer t;
  sNow = 1000;
  t.Start();
  sNow += 1000000;  // 1 ms
  t.Stop();
  t.Start();
  sNow += 2000000;
  t.Stop();
  // The two finished runs add up, 1 ms + 2 ms, and come back in seconds.
  EXPECT_FLOAT_EQ(t.GetElapsedTime(), 0.003f);
  t.Reset();
  t.Start();
  sNow += 2000000;
  EXPECT_FLOAT_EQ(t.GetElapsedTime(), 0.0f);  // the running part is not counted
  EXPECT_TRUE(t.IsRunning());
  t.Stop();
  EXPECT_FLOAT_EQ(t.GetElapsedTime(), 0.002f);
  // These five seconds pass after the run ended. A second Stop that still measured from the old
  // start would add them.
  sNow += 5000000000ull;
  t.Stop();  // not running: nothing is added
  EXPECT_FLOAT_EQ(t.GetElapsedTime(), 0.002f);
}

TEST(Timers, ScopedTimerStoresItsSeconds) {
  FakeClockScope clock;
  // The start value of -1 shows whether the timer wrote at all. It stores on destruction, so the
  // check has to follow the closing brace.
  float seconds = -1;
  {
    MyScopedTimer t(&seconds);
    sNow += 250000000;
  }
  EXPECT_FLOAT_EQ(seconds, 0.25f);
  { MyScopedTimer t(nullptr); }  // stores nothing, and does not crash
}

TEST(LogHelper, Text) {
  const struct {
    const char* file;
    const char* format;
    std::string want;
  } cases[] = {
      {nullptr, "x\n", "x"},
      {nullptr, "x\r\n", "x\r"},
      {nullptr, "", ""},
      {"Device.cpp", "y", "y\nDevice.cpp(12): <- this is source of the above log message."},
  };
  // The text goes in as the argument of "%s", not as the format. One final "\n" is dropped, a "\r"
  // before it stays, and a file name adds a second line with the line number.
  for (const auto& c : cases) EXPECT_EQ(FormatLogText(c.file, 12, "%s", c.format), c.want);
  // A message longer than the buffer is cut inside it, at a character boundary.
  std::string longText(1022, 'a');
  // The text has 1026 bytes. Byte 1023 is the first half of the first two-byte character, so that
  // half goes too and 1022 bytes remain.
  longText += "\xC3\xA9\xC3\xA9";  // two 2-byte characters across the 1023-byte limit
  std::string cut = FormatLogText(nullptr, 0, "%s", longText.c_str());
  EXPECT_EQ(cut, std::string(1022, 'a'));
}

TEST(LogHelper, TracesUnderGPUDevice) {
  TraceCapture trace("GPUDevice:5");
  // The capture takes level 5, so this line passes and the one at level 6 does not. The expected
  // text holds neither "a" nor "b", and no line end.
  log_helper(nullptr, 0, "a", "b", 5, "value %d\n", 7);
  log_helper(nullptr, 0, "a", "b", 6, "hidden");
  auto lines = trace.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], tovcore::trace::FormatLine(tovcore::trace::CurrentThreadID(), "GPUDevice", 5, "value 7"));
}

// The text is cut after the first "=", whatever stands before it. A closing bracket goes only when
// the text began with an opening one, and without "=" everything stays, brackets included.
TEST(Localisation, StripZString) {
  const struct {
    const char* in;
    const char16_t* out;
  } cases[] = {
      {"($$$/Format/BGRA=8-bit BGRA)", u"8-bit BGRA"},
      {"($$$/Format/BGRA=8-bit BGRA", u"8-bit BGRA"},
      {"$$$/Key=value)", u"value)"},
      {"($$$/Key)", u"($$$/Key)"},
      {"plain", u"plain"},
      {"", u""},
      {"$$$/Key=", u""},
      {"a=b=c", u"b=c"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripZString(c.in), c.out) << c.in;
}

TEST(Localisation, LocalizerReturnsTheWholeKeyAndIsInstalledOnce) {
  InitLocalizer();
  VistaroLocalizer* first = GetEngineLocalizer();
  ASSERT_NE(first, nullptr);
  // A second call must keep the first object, or pointers handed out earlier would no longer match
  // the installed localizer.
  InitLocalizer();
  EXPECT_EQ(GetEngineLocalizer(), first);
  EXPECT_EQ(tovcore::config::Localizer::Get(), first);
  EXPECT_EQ(first->GetLocalizedString("$$$/A/B=Text"), u"$$$/A/B=Text");
}

// Unlike StripZString, ThrowError leaves the closing bracket in place. Level 0 alone sets
// mLevelZero, and what() gives the message as UTF-8.
TEST(ErrorManager, ThrowErrorCutsAtTheFirstEquals) {
  VistaroErrorManager m;
  const tovcore::config::ReplacementValue r;
  const struct {
    const char* key;
    int level;
    const char16_t* message;
    bool levelZero;
  } cases[] = {
      {"($$$/Err/Open=Cannot open)", 1, u"Cannot open)", false},
      {"no equals sign", 0, u"no equals sign", true},
      {"$$$/K=a=b", 3, u"a=b", false},
  };
  for (const auto& c : cases) {
    try {
      m.ThrowError(tovcore::config::ErrorLevel(c.level), c.key, 1, 2, true, r, r, r, r);
      FAIL();
    } catch (const VistarixException& e) {
      EXPECT_EQ(e.mMessage, c.message);
      EXPECT_EQ(e.mLevelZero, c.levelZero);
      EXPECT_TRUE(e.mThrowFlag);
      EXPECT_EQ(std::string(e.what()), tovcore::UTF16to8(c.message));
    }
  }
}

TEST(ErrorManager, TopLevelHandlerRecordsErrors) {
  VistaroErrorManager m;
  // Empties the shared list, so that errors left by an earlier test don't count here.
  m.HandlePendingEvents();
  // Results pass through unchanged. A caught exception gives 1, which a function may also return
  // itself, so the pending list tells the two apart.
  for (int v : {0, -5, 7}) EXPECT_EQ(m.ExecuteFunctionWithTopLevelExceptionHandler([v] { return v; }), v);
  EXPECT_TRUE(VistaroErrorManager::PendingErrors().empty());
  EXPECT_EQ(
      m.ExecuteFunctionWithTopLevelExceptionHandler([]() -> int { throw VistarixException(u"bad", false, true); }), 1);
  EXPECT_EQ(m.ExecuteFunctionWithTopLevelExceptionHandler([]() -> int { throw 3; }), 1);
  // Calling an empty boost::function throws bad_function_call, which is recorded like the thrown
  // int, as an unknown error.
  EXPECT_EQ(m.ExecuteFunctionWithTopLevelExceptionHandler(boost::function<int()>()), 1);
  auto pending = VistaroErrorManager::PendingErrors();
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending.front().mMessage, u"bad");
  EXPECT_FALSE(pending.front().mThrowFlag);
  EXPECT_TRUE(pending.front().mLevelZero);
  EXPECT_EQ(pending.back().mMessage, u"Unknown error; quitting application");
  EXPECT_TRUE(pending.back().mThrowFlag && pending.back().mLevelZero);
  m.HandlePendingEvents();
  EXPECT_TRUE(VistaroErrorManager::PendingErrors().empty());
  EXPECT_THROW(m.ExecuteFunctionAndConvertException(boost::function<int()>()), boost::bad_function_call);
}

TEST(ErrorManager, FrameworkErrorsSurfaceAsEngineExceptions) {
  VistaroErrorManager m;
  tovcore::config::ErrorManager::Set(&m);
  EXPECT_THROW(tovcore::config::RaiseError(tovcore::config::kErrorLevel_Error, "$$$/X=boom"), VistarixException);
  // The manager lives on this test's stack, so the framework must let go of its address before the
  // test returns.
  tovcore::config::ErrorManager::Set(nullptr);
}

namespace {
// Counts its living instances, which shows the moment the registry drops the last reference.
struct Tracked {
  static int alive;
  RawPointerAbstractor<Tracked>* registry = nullptr;
  Tracked() { ++alive; }
  ~Tracked() {
    --alive;
    // A destructor may use the registry: references are released outside its lock.
    if (registry) registry->Size();
  }
};
int Tracked::alive = 0;
}  // namespace

TEST(Registry, InsertEraseAndClear) {
  RawPointerAbstractor<Tracked> reg;
  auto a = boost::make_shared<Tracked>();
  a->registry = &reg;
  reg.Insert(a);
  reg.Insert(a);
  EXPECT_EQ(reg.Size(), 1u);
  // One reference is the test's and one the registry's: the second Insert added none.
  EXPECT_EQ(a.use_count(), 2);
  EXPECT_EQ(reg.Find(a.get()), a);
  reg.Erase(reinterpret_cast<Tracked*>(0x10));  // unknown: nothing changes
  EXPECT_EQ(reg.Size(), 1u);
  Tracked* raw = a.get();
  a.reset();
  EXPECT_EQ(Tracked::alive, 1);
  reg.Erase(raw);  // the last owner goes: destroyed before Erase returns
  EXPECT_EQ(Tracked::alive, 0);
  // The object is gone, so its address may serve only as a key here and must not be followed.
  EXPECT_FALSE(reg.Find(raw));
  for (int i = 0; i < 3; ++i) {
    auto t = boost::make_shared<Tracked>();
    t->registry = &reg;
    reg.Insert(t);
  }
  EXPECT_EQ(Tracked::alive, 3);
  reg.Clear();
  EXPECT_EQ(Tracked::alive, 0);
}

namespace {
struct Received {
  int calls = 0;
  _QXResult record;
  QXStatusEnum status;
};
// The host callback is a plain function without a context argument, so what it receives has to be
// kept outside the test.
Received sReceived;
void RecordingProc(_QXResult* r, QXStatusEnum status) {
  ++sReceived.calls;
  sReceived.record = *r;
  sReceived.status = status;
}
void ThrowingProc(_QXResult*, QXStatusEnum) { throw std::runtime_error("host"); }
}  // namespace

TEST(Notifications, RecordsAreZeroFilledAndMatchTheirStatus) {
  _QXResult r = MakeResult(kQXDisplayMessage, kQXSenderSession);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&r);
  for (size_t i = 8; i < sizeof r; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;  // the 16-byte tail too
  sReceived = Received();
  CallHost(nullptr, r);  // a null callback is never called
  r.dataSize = 48;       // a size without a payload is never handed on
  CallHost(&RecordingProc, r);
  ASSERT_EQ(sReceived.calls, 1);
  EXPECT_EQ(sReceived.status, kQXDisplayMessage);
  EXPECT_EQ(sReceived.record.status, uint32_t(kQXDisplayMessage));
  EXPECT_EQ(sReceived.record.dataSize, 0u);
  char text[] = "hi";
  r.data = text;
  r.dataSize = 2;
  CallHost(&RecordingProc, r);
  EXPECT_EQ(sReceived.record.dataSize, 2u);
  // CallHost lets an exception of the host through, while CallHostSwallowing turns it into false.
  EXPECT_THROW(CallHost(&ThrowingProc, r), std::runtime_error);
  EXPECT_FALSE(CallHostSwallowing(&ThrowingProc, r));
  EXPECT_TRUE(CallHostSwallowing(&RecordingProc, r));
}
