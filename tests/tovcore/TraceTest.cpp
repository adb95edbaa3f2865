/*
 * Checks how trace lines are formatted, how level settings decide which are written, and that a
 * call site notices a later level change. The capture object applies the settings and collects the
 * lines.
 */
#include <gtest/gtest.h>

#include <vector>

#include "support/TraceCapture.h"
#include "tovcore/Trace.h"

using namespace tovcore::trace;

namespace {
// The cache test must reach one and the same macro expansion each time, since another TOV_TRACE
// would start without a cached answer.
void TraceProbe(int value) { TOV_TRACE("Probe", 6, "value " << value); }
}  // namespace

TEST(Trace, LineFormat) { EXPECT_EQ(FormatLine(1234, "Vistarix", 6, "kQXPlay"), "<1234> <Vistarix> <6> kQXPlay\n"); }

TEST(Trace, LevelsAndCategories) {
  TraceCapture cap("Probe:6,Other:2");
  EXPECT_TRUE(IsEnabled("Probe", 6));
  EXPECT_FALSE(IsEnabled("Probe", 7));
  EXPECT_TRUE(IsEnabled("Other", 1));
  EXPECT_FALSE(IsEnabled("Unknown", 1));
  Configure("*:3");
  EXPECT_TRUE(IsEnabled("Unknown", 3));
  EXPECT_FALSE(IsEnabled("Unknown", 4));
}

TEST(Trace, CallSiteCacheFollowsTheChangeCounter) {
  TraceCapture cap("");
  TraceProbe(1);
  EXPECT_TRUE(cap.Lines().empty());
  SetLevel("Probe", 6);  // moves the counter, so the cached answer is refreshed
  TraceProbe(2);
  ASSERT_EQ(cap.Lines().size(), 1u);
  EXPECT_EQ(cap.Lines()[0], FormatLine(CurrentThreadID(), "Probe", 6, "value 2"));
  SetLevel("Probe", 0);
  TraceProbe(3);
  EXPECT_EQ(cap.Lines().size(), 1u);
}
