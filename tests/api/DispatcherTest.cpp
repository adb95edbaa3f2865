/*
 * Drives the dispatcher the way a host does: a selector and a few raw pointers go in, and a test
 * looks at the returned word, the trace lines and whatever was written through the pointers. Trace
 * tests set a level with TraceCapture, make the call and read the captured lines, so the level
 * must be in force before the call. The computed rows need no session or object; they work on
 * versions, identifiers and fractions that the test owns. Failures show in two ways: an answer
 * word for unknown selectors, and a C++ exception for bad fractions.
 */
#include <gtest/gtest.h>

#include <boost/rational.hpp>
#include <cstring>
#include <string>
#include <vector>

#include "support/TraceCapture.h"
#include "api/VistaroFunction.h"
#include "tovcore/Guid.h"

using Vistarix::VistaroFunctionImpl;

namespace {
// The last two arguments, the notify callback and its context, stay null, so this helper suits
// only commands that answer through the return value or through p1 and p2.
uintptr_t Call(uint32_t sel, void* obj = nullptr, void* p1 = nullptr, void* p2 = nullptr) {
  return VistaroFunctionImpl(sel, obj, p1, p2, nullptr, nullptr);
}
// Some commands take a number in a pointer slot; the pointer made here is a value to be passed on,
// not an address to read.
void* AsPointer(uintptr_t v) { return reinterpret_cast<void*>(v); }
}  // namespace

TEST(Dispatcher, EntryReturnsTheDispatcher) { EXPECT_EQ(GetVistaroFunction(), &VistaroFunctionImpl); }

// Selectors 1 and 20 lie inside the table's range but have no command, while 83 is the first
// number past its end; both kinds must answer alike. The trace prints the selector as a signed
// 32-bit number, so 0xFFFFFFFF reads as -1.
TEST(Dispatcher, UnknownSelectorsAnswerAllBitsSet) {
  TraceCapture trace("Vistarix:6");
  const struct {
    uint32_t sel;
    const char* text;
  } cases[] = {{1, "unknown command: 1"},
               {20, "unknown command: 20"},
               {83, "unknown command: 83"},
               {0xFFFFFFFFu, "unknown command: -1"}};
  for (const auto& c : cases) {
    trace.Clear();
    // The answer fills the whole pointer-sized word. A 32-bit -1 widened without its sign would
    // fail here on a 64-bit build.
    EXPECT_EQ(Call(c.sel), ~uintptr_t(0)) << c.sel;
    ASSERT_EQ(trace.Messages().size(), 1u);
    EXPECT_EQ(trace.Messages()[0], c.text);
  }
}

// These rows are known commands, so they answer 0 and trace their name, unlike an unknown
// selector, which answers all bits set.
TEST(Dispatcher, RowsWithoutAnOperationOnlyTrace) {
  TraceCapture trace("Vistarix:6");
  for (uint32_t sel : {2u, 29u, 53u}) {
    trace.Clear();
    EXPECT_EQ(Call(sel), 0u);
    ASSERT_EQ(trace.Messages().size(), 1u);
    EXPECT_EQ(trace.Messages()[0], Vistarix::SelectorName(sel));
  }
}

TEST(Dispatcher, TraceLinesOfComputedRows) {
  TraceCapture trace("Vistarix:7");
  // The cases share these operands and the time rows write their result into p1: a goes from 1/2
  // to 3/4 after the addition and to 3/1 after the division. Only the trace is checked, so that
  // does no harm. The archive writes 33 characters, which text must have room for.
  _QXTime64 a{1, 2}, b{1, 4};
  char text[40];
  struct {
    uint32_t sel;
    void* p1;
    void* p2;
    const char* line;
    int level;
  } cases[] = {
      {kQXTime64Add, &a, &b, "kQXTime64Add", 7},
      {kQXTime64Divide, &a, &b, "VistaroFunctionImpl::kQXTime64Divide: ", 7},
      {kQXTime64Archive, text, &b, "VistaroFunctionImpl::kQXTime64Archive: ", 7},
      {kQXGetVersion, nullptr, nullptr, "VistaroFunctionImpl::kQXGetVersion: ", 6},
      {kQXGetUnitTests, nullptr, nullptr, "kQXGetUnitTests", 6},
  };
  for (const auto& c : cases) {
    trace.Clear();
    Call(c.sel, nullptr, c.p1, c.p2);
    auto lines = trace.Lines();
    ASSERT_EQ(lines.size(), 1u) << c.line;
    // The expected line is built with this thread's ID, so it matches only if the row traces on
    // the calling thread. The level is part of the line, which tells a level 7 row from a level 6
    // one.
    EXPECT_EQ(lines[0], tovcore::trace::FormatLine(tovcore::trace::CurrentThreadID(), "Vistarix", c.level, c.line));
  }
  // At level 6 the time rows are silent.
  TraceCapture quiet("Vistarix:6");
  // This capture begins while the level 7 one is still alive, so the row has to notice the lowered
  // level and not go on with the earlier one.
  Call(kQXTime64Add, nullptr, &a, &b);
  EXPECT_TRUE(quiet.Messages().empty());
}

// Asks for the text alone, without running a command. The array is indexed by selector: an entry
// left out or put in moves all later ones, so a new selector needs its line at its own index.
TEST(Dispatcher, FirstTraceLineOfEverySelector) {
  // Written out row by row from the selector index, not from the dispatcher's table.
  const char* const I = "VistaroFunctionImpl:";
  const char* const II = "VistaroFunctionImpl::";
  const std::string want[VISTARO_SELECTOR_COUNT] = {
      /* 0 */ std::string(I) + "kQXInitVistarix: ",
      "",
      "kQXMemoryBallancer",
      std::string(I) + "kQXInitMemoryBalancer",
      std::string(I) + "kQXMemoryBalancerSetApplicationState",
      std::string(I) + "kQXMemoryBalancerGetMinimumMemoryToUseForOtherApplications",
      std::string(I) + "kQXMemoryBalancerGetMemoryToUseForOtherApplications",
      std::string(I) + "kQXMemoryBalancerSetMemoryToUseForOtherApplications",
      /* 8 */ "kQXMakeUniqueID",
      "kQXMakeID",
      "kQXGetIDString",
      "kQXNewPlayer",
      "kQXFreePlayer",
      /* 13: written by its handler */ "",
      /* 14: silent */ "",
      /* 15 */ "kQXBindClipToPlayer",
      "kQXPlay",
      "kQXPause",
      "kQXBeginScrub",
      "kQXEndScrub",
      "",
      /* 21 */ "kQXSetNextFramePos",
      "kQXGetCurrentFramePos",
      "kQXCloseClip",
      "kQXGetSourceInfo",
      "kQXPlaying",
      /* 26 */ std::string(I) + "kQXIsStopped:: ",
      std::string(I) + "kQXIsPaused:: ",
      /* 28 */ "kQXReadyToPlay",
      "kQXDrawFrame",
      "kQXGetPlayRate",
      "kQXShutDownVistaro",
      "kQXGetXMP",
      /* 33 */ "kQXGetClipFrameData",
      "kQXRenderVideo",
      "kQXCancelVideoRender",
      "kQXGetZULFormatNames",
      /* 37: silent */ "",
      /* 38 */ "kQXSetPlayerOutputOptions",
      "kQXSetClipOutputOptions",
      "kQXSetPlayerInOutPoint",
      "kQXCancelClipOperation",
      "kQXFitClipToRect",
      "kQXSetVolume",
      "kQXHeadsUpDisplay",
      /* 45 */ "kQXNewRenderSession",
      "kQXFreeRenderSession",
      "kQXRunRenderSession",
      "kQXCancelRenderSession",
      "kQXPublishRenderedFrame",
      "kQXMakeVideoFrame",
      "kQXMapVideoFrame",
      "kQXFreeVideoFrame",
      /* 53 */ "kQXGetDisplayDescription",
      "kQXGetUnitTests",
      "kQXGetSupportedFormats",
      "kQXUpdateMatteColors",
      "kQXSniffIODevices",
      "kQXGetPerformanceData",
      /* 59 */ std::string(II) + "kQXSetPosterImage: ",
      /* 60 */ "kQXNewSequence",
      "kQXNewSequenceTrack",
      "kQXAddClip",
      "kQXFreeSequence",
      "kQXTime64Add",
      /* 65 */ std::string(II) + "kQXTime64Subtract: ",
      std::string(II) + "kQXTime64Multiply: ",
      std::string(II) + "kQXTime64Divide: ",
      std::string(II) + "kQXTime64Archive: ",
      std::string(II) + "kQXTime64Unarchive: ",
      /* 70: the flag follows */ std::string(II) + "kQXEnablePlayerViewUpdates: 1",
      std::string(II) + "kQXSetMediaCacheFolder: ",
      std::string(II) + "kQXGetMediaCacheFolder: ",
      std::string(II) + "kQXIsCompatibleVersion: ",
      std::string(II) + "kQXGetVersion: ",
      std::string(II) + "kQXGetAppInstalled: ",
      /* 76: the handle follows */ std::string(II) + "kQXProvidePreparedMedia: inVistaroObjPtr: 0x1234",
      std::string(II) + "kQXGetFrameDataForTest: ",
      std::string(II) + "kQXProvideLayerTreeDefinition: ",
      std::string(II) + "kQXOpenTamuFileFromMemory: ",
      /* 80: the text of 78 */ std::string(II) + "kQXProvideLayerTreeDefinition: ",
      /* 81 */ "kQXGetClipPixelProperties",
      "kQXTamusyncTransitions",
  };
  // Not the address of an object. Row 76 prints it as a number, and no row's text may be made by
  // reading through it.
  void* const handle = reinterpret_cast<void*>(0x1234);
  // The low byte of 0x100 is zero, so a flag cut down to one byte would come out as 0 and row 70
  // would not end in 1.
  void* const flag = reinterpret_cast<void*>(0x100);  // any non-zero value is true
  for (uint32_t sel = 0; sel < VISTARO_SELECTOR_COUNT; ++sel)
    EXPECT_EQ(Vistarix::DispatchTraceText(sel, handle, flag), want[sel]) << "selector " << sel;
  EXPECT_EQ(Vistarix::DispatchTraceText(kQXEnablePlayerViewUpdates, nullptr, nullptr),
            "VistaroFunctionImpl::kQXEnablePlayerViewUpdates: 0");
  // 83 is one past the last index; the lookup has to check its range before it touches the table.
  EXPECT_EQ(Vistarix::DispatchTraceText(83, nullptr, nullptr), "");
}

// The first call runs with tracing off, which gives the dispatcher the chance to remember "off".
// The change of level must undo that, or the second call would stay silent. The first call left no
// message, so the count of 1 belongs to the second alone.
TEST(Dispatcher, TraceCacheFollowsConfigurationChanges) {
  TraceCapture trace("");
  Call(kQXGetVersion);
  EXPECT_TRUE(trace.Messages().empty());
  tovcore::trace::SetLevel("Vistarix", 6);
  Call(kQXGetVersion);
  EXPECT_EQ(trace.Messages().size(), 1u);
}

// Any version from 0x10000 to 0x1FFFF is compatible, so the upper half of the 32-bit number must
// be 1 and the lower half is free. The last case sets bits above the 32nd: they are dropped,
// 0x10008 remains and the answer is 1.
TEST(ComputedRows, Versions) {
  EXPECT_EQ(Call(kQXGetVersion), 0x10008u);
  EXPECT_EQ(Call(kQXGetAppInstalled), 1u);
  const struct {
    uintptr_t version;
    uintptr_t answer;
  } cases[] = {{0x10000, 1},
               {0x10008, 1},
               {0x1FFFF, 1},
               {0xFFFF, 0},
               {0x20000, 0},
               {0, 0},
               {(uintptr_t(0xABCD) << 32) | 0x10008, 1}};
  for (const auto& c : cases)
    EXPECT_EQ(Call(kQXIsCompatibleVersion, nullptr, AsPointer(c.version)), c.answer) << c.version;
}

TEST(ComputedRows, IdentifierRoundTrip) {
  _QXGUID g, back;
  Call(kQXMakeUniqueID, nullptr, &g);
  char text[40];
  // The fill shows how far the command writes: 36 characters, the NUL at index 36, and an
  // untouched 'x' at index 37.
  std::memset(text, 'x', sizeof text);
  Call(kQXGetIDString, nullptr, &g, text);
  EXPECT_EQ(std::strlen(text), 36u);
  EXPECT_EQ(text[37], 'x');
  std::memset(&back, 0, sizeof back);
  Call(kQXMakeID, nullptr, &back, text);
  EXPECT_EQ(std::memcmp(&g, &back, 16), 0);
  // Lower case is read, anything else leaves the identifier alone.
  for (char* p = text; *p; ++p) *p = char(tolower(*p));
  // Cleared again, since the first parse left the right bytes here and a second parse that did
  // nothing would otherwise pass.
  std::memset(&back, 0, sizeof back);
  Call(kQXMakeID, nullptr, &back, text);
  EXPECT_EQ(std::memcmp(&g, &back, 16), 0);
  _QXGUID untouched = back;
  Call(kQXMakeID, nullptr, &back, const_cast<char*>("12345678-1234"));  // short: never read past the NUL
  EXPECT_EQ(std::memcmp(&untouched, &back, 16), 0);
}

// The result replaces the first operand, in lowest terms and with the sign on the numerator: 1/2
// divided by -1/4 gives -2/1. In the last case the common factors must go before the
// multiplication, as INT64_MAX * 2 does not fit in 64 bits although the result is 1/1.
TEST(ComputedRows, TimeArithmetic) {
  struct {
    uint32_t sel;
    _QXTime64 a, b, want;
  } cases[] = {
      {kQXTime64Add, {1, 3}, {1, 6}, {1, 2}},
      {kQXTime64Subtract, {1, 2}, {1, 2}, {0, 1}},
      {kQXTime64Multiply, {2, 3}, {3, 4}, {1, 2}},
      {kQXTime64Divide, {1, 2}, {1, 4}, {2, 1}},
      {kQXTime64Add, {2, 4}, {0, 5}, {1, 2}},  // operands are normalised
      {kQXTime64Add, {3, -6}, {0, 1}, {-1, 2}},
      {kQXTime64Divide, {1, 2}, {-1, 4}, {-2, 1}},
      {kQXTime64Multiply, {INT64_MAX, 2}, {2, INT64_MAX}, {1, 1}},  // no intermediate overflow
  };
  for (const auto& c : cases) {
    // Works on a copy because the command overwrites its first operand.
    _QXTime64 a = c.a;
    EXPECT_EQ(Call(c.sel, nullptr, &a, const_cast<_QXTime64*>(&c.b)), 0u);
    EXPECT_EQ(a.numerator, c.want.numerator) << c.sel;
    EXPECT_EQ(a.denominator, c.want.denominator) << c.sel;
  }
}

// The exception passes through the dispatcher to the caller, and the first operand keeps its
// value, so a result may be stored only once it is complete. The INT64_MIN denominator fails
// because making it positive needs 2^63, one more than INT64_MAX.
TEST(ComputedRows, TimeErrorsRaiseAndLeaveTheOperand) {
  struct {
    uint32_t sel;
    _QXTime64 a, b;
  } cases[] = {
      {kQXTime64Add, {1, 0}, {1, 2}},
      {kQXTime64Subtract, {1, 2}, {1, 0}},
      {kQXTime64Divide, {1, 2}, {0, 3}},       // division by zero
      {kQXTime64Add, {INT64_MAX, 1}, {1, 1}},  // result does not fit
      {kQXTime64Multiply, {INT64_MAX, 1}, {2, 1}},
      {kQXTime64Add, {1, INT64_MIN}, {0, 1}},  // cannot be normalised in 64 bits
  };
  for (const auto& c : cases) {
    _QXTime64 a = c.a;
    EXPECT_THROW(Call(c.sel, nullptr, &a, const_cast<_QXTime64*>(&c.b)), boost::bad_rational) << c.sel;
    EXPECT_EQ(a.numerator, c.a.numerator);
    EXPECT_EQ(a.denominator, c.a.denominator);
  }
  char buffer[34];
  std::memset(buffer, '#', sizeof buffer);
  _QXTime64 zero{1, 0};
  EXPECT_THROW(Call(kQXTime64Archive, nullptr, buffer, &zero), boost::bad_rational);
  EXPECT_EQ(buffer[0], '#');
  // Null operands do nothing.
  EXPECT_EQ(Call(kQXTime64Add, nullptr, nullptr, &zero), 0u);
}

// The form is 16 hex digits, a slash and 16 hex digits, 33 characters with no NUL; the '#' at
// index 33 proves that none is written. Negative numbers appear in two's complement. Archiving
// normalises, so 1/-2 is written as -1/2, but reading does not: 4/2 stays 4/2. Lower case is not
// folded either: 'A' gives 65 - 55 = 10, while 'a' gives 97 - 55 = 42.
TEST(ComputedRows, ArchiveAndUnarchive) {
  struct {
    _QXTime64 t;
    const char* text;
  } archive[] = {
      {{1, 2}, "0000000000000001/0000000000000002"},
      {{-1, 2}, "FFFFFFFFFFFFFFFF/0000000000000002"},
      {{1, -2}, "FFFFFFFFFFFFFFFF/0000000000000002"},
      {{0, 5}, "0000000000000000/0000000000000001"},
  };
  for (const auto& c : archive) {
    char buffer[34];
    buffer[33] = '#';
    Call(kQXTime64Archive, nullptr, buffer, const_cast<_QXTime64*>(&c.t));
    EXPECT_EQ(std::string(buffer, 33), c.text);
    EXPECT_EQ(buffer[33], '#');
  }
  struct {
    const char* text;
    _QXTime64 t;
  } unarchive[] = {
      {"000000000000000A/0000000000000003", {10, 3}},
      {"000000000000000a/0000000000000003", {42, 3}},
      {"0000000000000004/0000000000000002", {4, 2}},
      {"FFFFFFFFFFFFFFFF/0000000000000002", {-1, 2}},
  };
  for (const auto& c : unarchive) {
    _QXTime64 t{99, 99};
    Call(kQXTime64Unarchive, nullptr, &t, const_cast<char*>(c.text));
    EXPECT_EQ(t.numerator, c.t.numerator) << c.text;
    EXPECT_EQ(t.denominator, c.t.denominator) << c.text;
  }
  // A text shorter than the form is never read past its NUL; the time stays.
  // Each lies at the end of a buffer of its own size, so ASan sees any over-read.
  for (const std::string& shortText : {std::string(""), std::string("0000000000000001/000000000000000")}) {
    // The second text has 32 characters, one too few. Its numerator is complete, yet it must not
    // be stored: the time changes as a whole or not at all.
    std::vector<char> exact(shortText.begin(), shortText.end());
    exact.push_back('\0');
    _QXTime64 t{99, 98};
    Call(kQXTime64Unarchive, nullptr, &t, exact.data());
    EXPECT_EQ(t.numerator, 99) << shortText;
    EXPECT_EQ(t.denominator, 98) << shortText;
  }
}

namespace {
// The report function has no context argument, so its results go to a variable at file level,
// which a test must clear before use.
std::vector<std::pair<int, std::string>> sReports;
// Keeps the format string as it is and ignores the further arguments, so the test compares
// unexpanded text.
void Report(int result, const char* format, ...) { sReports.emplace_back(result, format); }
}  // namespace

// The answer word is a pointer to an array with no count; an entry with null name and function
// ends it, and a caller walks until it meets that.
TEST(ComputedRows, UnitTestTable) {
  auto* tests = reinterpret_cast<const QXUnitTest*>(Call(kQXGetUnitTests));
  ASSERT_NE(tests, nullptr);
  EXPECT_STREQ(tests[0].name, "sizeof");
  EXPECT_EQ(tests[1].name, nullptr);
  EXPECT_EQ(tests[1].function, nullptr);
  sReports.clear();
  tests[0].function(&Report);
  ASSERT_EQ(sReports.size(), 2u);
  EXPECT_EQ(sReports[0], std::make_pair(1, std::string("QXint32_t is 4 bytes")));
  EXPECT_EQ(sReports[1], std::make_pair(1, std::string("QXuint32_t is 4 bytes")));
}
