// The rows of media clips through an engine session on the scripted media
// link: a clip opened by kQXOpenClip answers through its callback, describes
// its source through kQXGetSourceInfo, and hears the file server's
// conforming progress through kQXListenToProgress.
#include <cstring>

#include "SessionTestSupport.h"
#include "api/VistaroDispatchRows.h"
#include "base/KroffTypes.h"
#include "media/QXClip.h"
#include "media/QXClipMediaCache.h"
#include "model/QXBaseSequence.h"
#include "model/QXSequence.h"
#include "tovmediatypes/PixelFormat.h"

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

// A slideshow whose photo the host prepares: the first window asks the host
// (status 27, from the hidden load clip's handle, naming the photo's GUID),
// the host answers with kQXProvidePreparedMedia on that handle, and the
// first window is then complete. The handle is refused once answered.
TEST_F(ClipRows, TheHostProvidesAPhotoOfASlideshow) {
  const std::string photo = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
  const std::string text = R"({"bounds": {"width": 64, "height": 32},
    "layertree_map": {"6F1C2A9E-3B7D-4E5A-9C21-0D4B8E7F1A23": {
      "bounds": {"width": "$width", "height": "$height"},
      "sublayers": [{"bounds": {"width": "$width", "height": "$height"},
                     "contents": {"type": "photo", "asset": "$photo"},
                     "animations": [{"keyPath": "opacity", "fromValue": 0, "toValue": 1, "duration": 4}]}]}},
    "section": {"segments": [{"beginTime": 0, "duration": 4,
      "layerTree": "6F1C2A9E-3B7D-4E5A-9C21-0D4B8E7F1A23", "parameters": {"$photo": ")" +
                           photo + R"("}}]}})";
  std::vector<void*> asked;
  Recorder host;
  host.mOnNote = [&](_QXResult* r) {
    if (r->status == kQXPrepareMedia) asked.push_back(r->binding);
  };
  void* sequence = reinterpret_cast<void*>(
      Vistarix::VistaroFunctionImpl(kQXOpenTamuFileFromMemory, nullptr, const_cast<char*>(text.c_str()),
                                    reinterpret_cast<void*>(uintptr_t(text.size())), &Recorder::Proc, &host));
  ASSERT_TRUE(sequence);
  ASSERT_TRUE(host.WaitFor(2));  // the open and the request
  SettleClips();
  const auto* show = static_cast<Vistarix::QXSequence*>(
      static_cast<Vistarix::QXBaseSequence*>(static_cast<BindingHeader*>(sequence)->owner));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_FALSE(show->IsInitialMediaLoaded());
  for (const Note& n : host.Notes()) {
    if (n.status != kQXPrepareMedia) continue;
    EXPECT_EQ(Vistarix::ConvertGUID(n.guid).ToUTF8String(), photo);
  }

  std::vector<uint8_t> pixels(64 * 4 * 32, 0x80);
  QXVideoFrameInfo info;
  std::memset(&info, 0, sizeof info);
  info.pixelProperties = Vistarix::ConvertPixelProperties(tovmediatypes::kPixelFormat_BGRA_4444_8u.properties);
  info.bounds = QXRect{0, 0, 64, 32};
  info.pixelAspectNumerator = info.pixelAspectDenominator = 1;
  info.rowBytes = 64 * 4;
  EXPECT_EQ(Vistarix::VistaroFunctionImpl(kQXProvidePreparedMedia, asked[0], &info, pixels.data(), nullptr, nullptr),
            0u);
  SettleClips();
  EXPECT_FALSE(Vistarix::QXClip::FindWaitingClip(asked[0]));
  // The photo is loaded; the first window is complete once its renderer has
  // heard of it.
  const auto cache = Vistarix::QXClipMediaCache::Of(*show);
  boost::shared_ptr<Vistarix::MediaEntry> media;
  for (const auto& e : cache->GetEntries())
    if (e.second->mMediaInfo.HasMedia()) media = e.second;
  ASSERT_TRUE(media);
  ASSERT_TRUE(media->mLoaded);
  ASSERT_TRUE(media->mClip->GetStillFrame());
  EXPECT_EQ(media->mClip->GetWidth(), 64);
  EXPECT_FALSE(show->IsInitialMediaLoaded());
  int heard = 0;
  cache->RegisterReadyNotification([&](boost::shared_ptr<Vistarix::QXClip>, auto) { ++heard; }, media->mClipEntry,
                                   media->mClipEntry->mMediaGuid, 1);
  EXPECT_EQ(heard, 1);
  EXPECT_TRUE(show->IsInitialMediaLoaded());
  cache->UnregisterAllReadyNotifications();
  // Answered once: the handle is no clip the rows know any more.
  EXPECT_EQ(Vistarix::VistaroFunctionImpl(kQXProvidePreparedMedia, asked[0], &info, pixels.data(), nullptr, nullptr),
            0u);
  EXPECT_EQ(OnHandle(kQXFreeSequence, sequence), 0u);
  Vistarix::QXClipMediaCache::Shutdown();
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
