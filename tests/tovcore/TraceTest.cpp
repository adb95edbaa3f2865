#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "tovcore/Trace.h"

using namespace tovcore::trace;

namespace {
struct Capture {
  std::mutex m;
  std::vector<std::string> lines;
  Capture() {
    SetSink([this](const std::string& l) {
      std::lock_guard<std::mutex> g(m);
      lines.push_back(l);
    });
  }
  ~Capture() {
    SetSink(nullptr);
    Configure("");
  }
};
void TraceProbe(int value) { TOV_TRACE("Probe", 6, "value " << value); }
}  // namespace

TEST(Trace, LineFormat) {
  EXPECT_EQ(FormatLine(1234, "Vistarix", 6, "kQXPlay"), "<1234> <Vistarix> <6> kQXPlay\n");
}

TEST(Trace, LevelsAndCategories) {
  Capture cap;
  Configure("Probe:6,Other:2");
  EXPECT_TRUE(IsEnabled("Probe", 6));
  EXPECT_FALSE(IsEnabled("Probe", 7));
  EXPECT_TRUE(IsEnabled("Other", 1));
  EXPECT_FALSE(IsEnabled("Unknown", 1));
  Configure("*:3");
  EXPECT_TRUE(IsEnabled("Unknown", 3));
  EXPECT_FALSE(IsEnabled("Unknown", 4));
}

TEST(Trace, CallSiteCacheFollowsTheChangeCounter) {
  Capture cap;
  Configure("");
  TraceProbe(1);
  EXPECT_TRUE(cap.lines.empty());
  SetLevel("Probe", 6);  // moves the counter, so the cached answer is refreshed
  TraceProbe(2);
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(cap.lines[0], FormatLine(CurrentThreadID(), "Probe", 6, "value 2"));
  SetLevel("Probe", 0);
  TraceProbe(3);
  EXPECT_EQ(cap.lines.size(), 1u);
}
