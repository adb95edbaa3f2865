// The rows of media clips through an engine session on the scripted media
// link: a clip opened by kQXOpenClip answers through its callback, describes
// its source through kQXGetSourceInfo, and hears the file server's
// conforming progress through kQXListenToProgress.
#include <cstring>

#include "SessionTestSupport.h"
#include "api/VistaroDispatchRows.h"
#include "model/QXBaseSequence.h"

namespace {

using corvane::testcontrol::SourceSpec;

class ClipRows : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    Vistarix::InstallSequenceResolvers();  // other tests of this program replace resolvers
    Script().mediaLink = corvane::MediaLinkKind::kScripted;
  }
  void* OpenClip(const std::u16string& path, Recorder& rec) {
    return reinterpret_cast<void*>(Call(kQXOpenClip, const_cast<char16_t*>(path.c_str()), nullptr, &rec));
  }
  uintptr_t OnHandle(uint32_t sel, void* handle, void* p1 = nullptr, Recorder* rec = nullptr) {
    return Vistarix::VistaroFunctionImpl(sel, handle, p1, nullptr, rec ? &Recorder::Proc : nullptr, rec);
  }
  // Lets the session's connection, the link and the clips' executor run.
  void SettleClips() {
    for (int i = 0; i < 3; ++i) {
      Settle();
      Vistarix::QXBaseSequence::GetSequenceExecutor()->WaitForAll();
    }
  }
};

TEST_F(ClipRows, OpenDescribeListenAndClose) {
  SourceSpec movie;
  movie.width = 1280;
  movie.height = 720;
  Script().sources[u"/media/movie.mov"] = movie;
  Recorder session;
  Start(&mInfo, &session);
  Settle();

  Recorder open;
  void* clip = OpenClip(u"/media/movie.mov", open);
  ASSERT_TRUE(clip);
  ASSERT_TRUE(open.WaitFor(1));
  SettleClips();
  ASSERT_EQ(open.Notes().size(), 1u);
  EXPECT_EQ(open.Notes()[0].status, uint32_t(kQXSuccess));
  EXPECT_EQ(open.Notes()[0].binding.owner, static_cast<BindingHeader*>(clip)->owner);

  QXSourceInfo info;
  std::memset(&info, 0, sizeof info);
  EXPECT_EQ(OnHandle(kQXGetSourceInfo, clip, &info), 0u);
  EXPECT_TRUE(info.hasVideo);
  EXPECT_EQ(info.frameRect.right, 1280);
  EXPECT_EQ(info.frameRect.bottom, 720);
  EXPECT_EQ(OnHandle(kQXGetSourceInfo, clip, nullptr), 0u);

  // The file server's conforming progress reaches the clip's listener
  // through the session.
  Recorder progress;
  EXPECT_EQ(OnHandle(kQXListenToProgress, clip, nullptr, &progress), 0u);
  corvane::FileServerPtr server = corvane::testcontrol::LastFileServer();
  ASSERT_TRUE(server);
  server->ReportProgress("Conforming", 0.5, {u"/media/movie.mov"});
  server->ReportProgress("Indexing", 0.75, {u"/media/movie.mov"});
  ASSERT_EQ(progress.Notes().size(), 1u);
  EXPECT_EQ(progress.Notes()[0].status, uint32_t(kQXConformProgress));
  EXPECT_EQ(progress.Notes()[0].fraction, 0.5);
  EXPECT_EQ(progress.Notes()[0].refCon, &progress);

  EXPECT_EQ(OnHandle(kQXCloseClip, clip), 0u);
  // Closed: the rows refuse the handle.
  EXPECT_EQ(OnHandle(kQXGetSourceInfo, clip, &info), 0u);
  server->ReportProgress("Conforming", 0.9, {u"/media/movie.mov"});
  EXPECT_EQ(progress.Notes().size(), 1u);
  Release();
}

TEST_F(ClipRows, ListeningToASequenceDoesNothing) {
  Recorder rec;
  const char text[] = R"({"bounds": {"width": 800}})";
  void* sequence = reinterpret_cast<void*>(
      Vistarix::VistaroFunctionImpl(kQXOpenTamuFileFromMemory, nullptr, const_cast<char*>(text),
                                    reinterpret_cast<void*>(uintptr_t(sizeof text - 1)), &Recorder::Proc, &rec));
  ASSERT_TRUE(sequence);
  ASSERT_TRUE(rec.WaitFor(1));  // read on the sequence executor
  Recorder progress;
  EXPECT_EQ(OnHandle(kQXListenToProgress, sequence, nullptr, &progress), 0u);
  EXPECT_EQ(OnHandle(kQXFreeSequence, sequence), 0u);
  EXPECT_TRUE(progress.Notes().empty());
}

TEST_F(ClipRows, AnOfflineMediaServerAnswersTheOpenWithStatus4) {
  Script().mediaServer = corvane::testcontrol::Outcome::kOffline;
  Recorder session;
  Start(&mInfo, &session);
  Settle();
  Recorder open;
  void* clip = OpenClip(u"/media/movie.mov", open);
  ASSERT_TRUE(open.WaitFor(1));
  EXPECT_EQ(open.Notes()[0].status, uint32_t(kQXOffline));
  EXPECT_EQ(OnHandle(kQXCloseClip, clip), 0u);
  Release();
}

}  // namespace
