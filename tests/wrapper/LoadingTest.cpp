// Finding and loading the engine's framework: the private frameworks folder
// beside the test program's bin/ folder, each way the lookup can fail, the
// host's own loader, and a session through the real engine.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "osbundle/BundleLoader.h"
#include "vistarix/Vistaro.h"
#include "wrapper/VistaroTrace.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> gTraceLines;
void CaptureTrace(const char* message) { gTraceLines.push_back(message); }

// Sets an environment variable for one scope; null sets it empty, which the
// loader takes as unset. The variable is never removed: the engine's threads,
// which outlive a session, read the environment, and replacing the value of
// an existing entry is safe beside them where adding or removing one is not.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : mName(name) {
    if (const char* old = getenv(name)) mOld = old;
    setenv(name, value ? value : "", 1);
  }
  ~ScopedEnv() { setenv(mName.c_str(), mOld.c_str(), 1); }

 private:
  std::string mName, mOld;
};

class LoadingTest : public ::testing::Test {
 protected:
  // Before any engine thread exists, so that the tests only ever replace it.
  static void SetUpTestSuite() {
    if (!getenv(osbundle::kFrameworksFolderVariable)) setenv(osbundle::kFrameworksFolderVariable, "", 1);
  }
  void SetUp() override {
    gTraceLines.clear();
    vistaro::SetTraceSink(&CaptureTrace);
    char pattern[] = "/tmp/vx-wrapper-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    mScratch = pattern;
  }
  void TearDown() override {
    vistaro::SetTraceSink(nullptr);
    std::error_code ignored;
    fs::remove_all(mScratch, ignored);
    Vistaro_initWrapped(nullptr);
  }
  // The engine as the build lays it out, beside this program's bin/ folder.
  static bool RealBundleBuilt() {
    return fs::exists(fs::path(VX_BUILD_DIR) / "Frameworks" / "vistarix.framework" / "vistarix");
  }
  fs::path mScratch;
};

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}

TEST_F(LoadingTest, PrivateFrameworksFolderIsBesideTheProgramsFolder) {
  ScopedEnv noOverride(osbundle::kFrameworksFolderVariable, nullptr);
  char folder[PATH_MAX];
  ASSERT_TRUE(osbundle::PrivateFrameworksFolder(folder, sizeof folder)) << folder;
  // This program runs from <build>/bin.
  EXPECT_EQ(fs::canonical(folder), fs::canonical(fs::path(VX_BUILD_DIR) / "Frameworks"));
  char tiny[4];
  EXPECT_FALSE(osbundle::PrivateFrameworksFolder(tiny, sizeof tiny)) << "a path that does not fit";
}

TEST_F(LoadingTest, EachMissingPieceFailsWithALineSayingWhatWasMissing) {
  fs::create_directories(mScratch / "empty");
  fs::create_directories(mScratch / "nolibrary" / "vistarix.framework");
  fs::create_directories(mScratch / "notalibrary" / "vistarix.framework");
  std::ofstream(mScratch / "notalibrary" / "vistarix.framework" / "vistarix") << "not a shared library\n";
  const std::string fixtures = VX_WRAPPER_FIXTURES_DIR;
  struct Case {
    const char* name;
    std::string folder;
    const char* says;
  } cases[] = {
      {"no folder", (mScratch / "absent").string(), "no private frameworks folder"},
      {"no bundle", (mScratch / "empty").string(), "no vistarix.framework in"},
      {"no library", (mScratch / "nolibrary").string(), "cannot load"},
      {"not a library", (mScratch / "notalibrary").string(), "cannot load"},
      {"no entry", fixtures + "/NoEntry", "no GetVistaroFunction in"},
      {"entry answers no dispatcher", fixtures + "/NullEntry", "GetVistaroFunction answered no dispatcher"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv folder(osbundle::kFrameworksFolderVariable, c.folder.c_str());
    gTraceLines.clear();
    EXPECT_FALSE(Vistaro_init());
    EXPECT_FALSE(Vistaro_isInited());
    EXPECT_NE(Joined(gTraceLines).find(c.says), std::string::npos) << Joined(gTraceLines);
    // The locator, as a host's loader calls it, says the same by itself.
    gTraceLines.clear();
    EXPECT_EQ(vistaroFunctionLocator(), nullptr);
    EXPECT_EQ(gTraceLines.size(), 1u) << Joined(gTraceLines);
    EXPECT_NE(Joined(gTraceLines).find(c.says), std::string::npos) << Joined(gTraceLines);
    // The functions are harmless without a dispatcher.
    EXPECT_EQ(Vistaro_GetVersion(), 0u);
    EXPECT_EQ(Vistaro_newSession(nullptr, nullptr), nullptr);
  }
}

TEST_F(LoadingTest, RealBundleLoadsAndAFailureAfterwardsUninitialises) {
  ASSERT_TRUE(RealBundleBuilt());
  ScopedEnv noOverride(osbundle::kFrameworksFolderVariable, nullptr);
  EXPECT_FALSE(Vistaro_isInited());
  ASSERT_TRUE(Vistaro_init()) << Joined(gTraceLines);
  EXPECT_TRUE(Vistaro_isInited());
  EXPECT_TRUE(gTraceLines.empty());

  // The engine's own rows, reached through the C functions.
  EXPECT_EQ(Vistaro_GetVersion(), 0x10008u);
  EXPECT_TRUE(Vistaro_isCompatibleVersion());
  const _QXGUID id = Vistaro_makeID("0123abcd-4567-89EF-0123-456789ABCDEF");
  char text[37] = {};
  Vistaro_getIDString(&id, text);
  EXPECT_STREQ(text, "0123ABCD-4567-89EF-0123-456789ABCDEF");
  const _QXGUID unique = Vistaro_makeUniqueID();
  EXPECT_FALSE(QXGUID_EQ(&unique, &id));
  _QXTime64 a = {1, 3};
  const _QXTime64 b = {1, 6};
  QXTime_Add(&a, &b);
  EXPECT_EQ(a.numerator, 1);
  EXPECT_EQ(a.denominator, 2);
  const QXUnitTest* tests = Vistaro_getUnitTests();
  ASSERT_NE(tests, nullptr);
  EXPECT_STREQ(tests[0].name, "sizeof");

  {
    ScopedEnv absent(osbundle::kFrameworksFolderVariable, (mScratch / "absent").c_str());
    EXPECT_FALSE(Vistaro_init());
    EXPECT_FALSE(Vistaro_isInited());
  }
  EXPECT_TRUE(Vistaro_init());
  EXPECT_TRUE(Vistaro_isInited());
}

VistaroFunctionLocator gLocatorSeen;
VistaroFunction CallTheLocator(VistaroFunctionLocator locator) {
  gLocatorSeen = locator;
  return locator();
}
VistaroFunction AnswerNothing(VistaroFunctionLocator locator) {
  gLocatorSeen = locator;
  return nullptr;
}

TEST_F(LoadingTest, InitWrappedKeepsWhatTheHostsLoaderAnswers) {
  ScopedEnv noOverride(osbundle::kFrameworksFolderVariable, nullptr);
  gLocatorSeen = nullptr;
  EXPECT_FALSE(Vistaro_initWrapped(&AnswerNothing));
  EXPECT_EQ(gLocatorSeen, &vistaroFunctionLocator);
  EXPECT_FALSE(Vistaro_isInited());

  ASSERT_TRUE(Vistaro_initWrapped(&CallTheLocator)) << Joined(gTraceLines);
  EXPECT_TRUE(Vistaro_isInited());
  EXPECT_EQ(Vistaro_GetVersion(), 0x10008u);

  // A failing loader afterwards leaves the interface uninitialised.
  EXPECT_FALSE(Vistaro_initWrapped(&AnswerNothing));
  EXPECT_FALSE(Vistaro_isInited());
}

TEST_F(LoadingTest, SessionStartsAndEndsThroughTheRealBundle) {
  ScopedEnv noOverride(osbundle::kFrameworksFolderVariable, nullptr);
  ASSERT_TRUE(Vistaro_init());
  // No callback: the session's notifications may arrive on its own thread
  // after the test has ended.
  void* session = Vistaro_newSession(nullptr, nullptr);
  if (reinterpret_cast<uintptr_t>(session) == VISTARO_UNKNOWN_COMMAND_ANSWER)
    GTEST_SKIP() << "this engine build has no session commands yet";
  ASSERT_NE(session, nullptr);
  // The handle's first word is the dispatcher the framework gives.
  EXPECT_EQ(static_cast<BindingHeader*>(session)->dispatcher, reinterpret_cast<void*>(vistaroFunctionLocator()));
  EXPECT_EQ(Vistaro_shutdown(session), 0u);
}

}  // namespace
