#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/SessionServices.h"

using namespace Vistarix;

namespace {

// What the folders below the session see before, while and after a session
// lends its services.
TEST(SessionServices, LentAndTakenBack) {
  std::vector<std::string> shown;
  EXPECT_EQ(GetDispatcherAddress(), nullptr);
  EXPECT_FALSE(GetSessionExecutor());
  DisplayMessage(std::string("nobody hears this"));
  EXPECT_TRUE(GetBuildNumber().empty());

  int dispatcher = 0;
  const auto session = tovcore::threads::CreateAsyncThreadedExecutor("Kroff render thread", 1, 3);
  SetDispatcherAddress(&dispatcher);
  SetSessionExecutor(session);
  SetSessionMessageFunction([&](const std::string& text) { shown.push_back(text); });
  SetSessionBuildNumberFunction([] { return std::u16string(u"7.0.1"); });
  EXPECT_EQ(GetDispatcherAddress(), &dispatcher);
  EXPECT_EQ(GetSessionExecutor(), session);
  EXPECT_EQ(GetBuildNumber(), u"7.0.1");
  const char16_t cut[] = {u'a', u'\u00e9', 0, u'c'};
  DisplayMessage(std::u16string(cut, 4));     // UTF-8, up to the first NUL
  DisplayMessage(std::string("raw\xff", 4));  // UTF-8 text passes as it stands
  EXPECT_EQ(shown, (std::vector<std::string>{"a\xc3\xa9", std::string("raw\xff", 4)}));

  // A test executor wins over the session's until it is removed.
  const auto test = tovcore::threads::CreateAsyncThreadedExecutor("test executor", 1, 3);
  SetSessionExecutorForTesting(test);
  EXPECT_EQ(GetSessionExecutor(), test);
  SetSessionExecutorForTesting(tovcore::threads::AsyncThreadedExecutorPtr());
  EXPECT_EQ(GetSessionExecutor(), session);

  SetDispatcherAddress(nullptr);
  SetSessionExecutor(tovcore::threads::AsyncThreadedExecutorPtr());
  SetSessionMessageFunction(SessionMessageFunction());
  SetSessionBuildNumberFunction(SessionBuildNumberFunction());
  DisplayMessage(std::string("after the session"));
  EXPECT_EQ(shown.size(), 2u);
  EXPECT_EQ(GetDispatcherAddress(), nullptr);
  EXPECT_FALSE(GetSessionExecutor());
  EXPECT_TRUE(GetBuildNumber().empty());
}

}  // namespace
