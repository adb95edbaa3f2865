// The clip media cache: window passes with their wrap-around and purge
// margin, loads of photos, host-provided media and looks through hidden
// load clips, ready notifications of several render sessions, the
// first-window report, notifications that run with no lock held, and the
// process-wide shutdown.
#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "CacheTestSupport.h"
#include "base/SessionHooks.h"
#include "support/TraceCapture.h"

using namespace cachetest;
using tovcore::utility::Guid;

namespace {

constexpr int kLoaded = QXClipMediaCache::kQXMediaCacheClipLoaded;
constexpr int kUnloaded = QXClipMediaCache::kQXMediaCacheClipUnloaded;
constexpr int kFailed = QXClipMediaCache::kQXMediaCacheClipFailed;
constexpr int64_t kTPS = tovmediatypes::kTicksPerSecond;

// Each test starts and ends with an empty load table.
class ClipMediaCache : public ClipFixture {
 protected:
  void SetUp() override {
    ClipFixture::SetUp();
    QXClipMediaCache::Shutdown();
  }
  void TearDown() override {
    Settle();
    QXClipMediaCache::Shutdown();
    ClipFixture::TearDown();
  }
};

// The first-window reports the sequence received.
std::vector<std::string> Reports(TraceCapture& trace) {
  std::vector<std::string> out;
  for (const std::string& m : trace.Messages("QXSequence"))
    if (m.rfind("VideoRenderSessionReady:", 0) == 0) out.push_back(m);
  return out;
}

// Holds the sequence executor until opened, so that a load that completes
// there cannot complete before the test is ready.
struct ExecutorGate {
  ExecutorGate() {
    QXSequence::CallOnExecutorAsync([f = open.get_future().share()] { f.wait(); });
  }
  ~ExecutorGate() { Open(); }
  void Open() {
    if (!opened) open.set_value();
    opened = true;
  }
  std::promise<void> open;
  bool opened = false;
};

TEST_F(ClipMediaCache, WindowsWrapAtTheSequenceEnd) {
  struct Row {
    const char* what;
    double duration;  // seconds; 0: never set
    double before, after;
    double start, end;  // the entry
    double at;
    int loads;
  } rows[] = {
      {"inside", 60, 10, 10, 20, 25, 22, 1},
      {"the window before 0 is taken from the end", 60, 10, 10, 50, 55, 0, 1},
      {"an entry ending where the wrapped window starts", 60, 10, 10, 45, 50, 0, 0},
      {"the window past the end is taken from the start", 60, 10, 10, 0, 5, 55, 1},
      {"an entry starting where the wrapped window ends", 60, 10, 10, 5, 10, 55, 0},
      {"no duration: no wrap-around", 0, 10, 10, 50, 55, 0, 0},
      {"an entry ending at the window's start is outside", 60, 10, 10, 5, 10, 20, 0},
      {"an entry starting at the window's end is outside", 60, 10, 10, 10, 12, 0, 0},
      {"a thousandth inside the end", 60, 10, 10, 9.999, 12, 0, 1},
      {"a smaller window", 60, 2, 2, 13, 14, 10, 0},
      {"a smaller window, inside", 60, 2, 2, 11, 13, 10, 1},
  };
  Host host;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Show show;
    show.Add(r.start, r.end, "", HostMedia(host.registration));
    if (r.duration > 0) {
      // Sets the length with an empty first window.
      show.cache->SetCacheWindowSize(0, 0);
      show.cache->SetCacheWindow(-0.5, int64_t(r.duration * kTPS), show.sequence);
      EXPECT_EQ(show.cache->GetPendingLoads(), 0);
    }
    show.cache->SetCacheWindowSize(r.before, r.after);
    EXPECT_EQ(show.cache->SetCacheWindow(r.at), r.loads);
    EXPECT_EQ(show.cache->GetPendingLoads(), r.loads);
    // The same time again does nothing.
    EXPECT_EQ(show.cache->SetCacheWindow(r.at), 0);
    Settle();
  }
}

TEST_F(ClipMediaCache, EntriesArePurgedTwoSecondsPastTheWindow) {
  Host host;
  Show show;
  const auto entry = show.Add(20, 25, "", HostMedia(host.registration));
  const auto video = show.NewRenderer(entry, false, 1);
  video->Register(entry);
  EXPECT_EQ(show.cache->SetCacheWindow(22), 1);
  const auto loading = show.Media(entry)->mClip;
  ASSERT_TRUE(loading);
  // One second past the load window: neither loaded again nor purged.
  EXPECT_EQ(show.cache->SetCacheWindow(36), 0);
  EXPECT_EQ(show.Media(entry)->mClip, loading);
  // Three seconds past it: purged, and the renderer hears of it.
  EXPECT_EQ(show.cache->SetCacheWindow(38), 0);
  ASSERT_TRUE(video->WaitFor(1));
  EXPECT_EQ(video->Types(), std::vector<int>{kUnloaded});
  EXPECT_EQ(video->LastClip(), loading);
  EXPECT_FALSE(show.Media(entry)->mClip);
  EXPECT_EQ(show.cache->GetPendingLoads(), 0);
  // The purged load clip waits for the host no more.
  Settle();
  EXPECT_FALSE(QXClip::FindWaitingClip(loading->GetBindingHeader()));
  // Back inside: a new load with a new number.
  const uint64_t first = entry->mMediaLoadNumber;
  EXPECT_EQ(show.cache->SetCacheWindow(22), 1);
  EXPECT_NE(entry->mMediaLoadNumber, first);
}

TEST_F(ClipMediaCache, PhotosLoadAndEverySessionHearsOfThem) {
  TraceCapture trace("QXSequence:6");
  Folder folder;
  Show show;
  const auto entry = show.Add(0, 5, folder.Png("photo.png", 4, 2));
  // The player's and an export's renderers of one clip entry.
  const auto player = show.NewRenderer(entry, false, QXClipMediaCache::NewRenderSessionKey());
  auto exporter = show.NewRenderer(entry, false, QXClipMediaCache::NewRenderSessionKey());
  player->Register(entry);
  exporter->Register(entry);
  EXPECT_EQ(show.cache->GetReadyNotificationCount(), 2u);
  show.cache->SetCacheWindow(0.0, 60 * kTPS, show.sequence);
  ASSERT_TRUE(player->WaitFor(1));
  ASSERT_TRUE(exporter->WaitFor(1));
  Settle();
  const auto clip = player->LastClip();
  ASSERT_TRUE(clip);
  EXPECT_EQ(exporter->LastClip(), clip);
  const auto frame = clip->GetStillFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->GetHeader()->boundsRight, 4);
  EXPECT_EQ(boost::atomic_load(&entry->mClip), clip);
  EXPECT_EQ(Reports(trace), std::vector<std::string>{"VideoRenderSessionReady:0"});
  EXPECT_EQ(QXClipMediaCache::GetGlobalLoadCount(), 0u);

  // A renderer made after the load finished hears of it alone.
  const auto late = show.NewRenderer(entry, false, QXClipMediaCache::NewRenderSessionKey());
  late->Register(entry);
  ASSERT_TRUE(late->WaitFor(1));
  EXPECT_EQ(late->LastClip(), clip);

  // The export's renderer goes (its function now holds it weakly), and
  // unregisters: the player's registration and the entry stay.
  exporter->Register(entry, false);
  const boost::weak_ptr<Renderer> gone = exporter;
  exporter.reset();
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(show.cache->GetReadyNotificationCount(), 2u);
  ASSERT_TRUE(show.Media(entry));
  show.cache->SetCacheWindow(30);
  ASSERT_TRUE(player->WaitFor(2));
  EXPECT_EQ(player->Types(), (std::vector<int>{kLoaded, kUnloaded}));
  show.cache->SetCacheWindow(1);
  ASSERT_TRUE(player->WaitFor(3));
  EXPECT_EQ(player->Types(), (std::vector<int>{kLoaded, kUnloaded, kLoaded}));
  EXPECT_EQ(player->StillOnArrival(), (std::vector<bool>{true, true, true}));
  // Every first-window report was given once.
  EXPECT_EQ(Reports(trace).size(), 1u);
}

TEST_F(ClipMediaCache, ALoadWaitsForItsRenderersAndARegistrationCompletesIt) {
  TraceCapture trace("QXSequence:6");
  Folder folder;
  Show show;
  const auto entry = show.Add(0, 5, folder.Png("photo.png"));
  show.cache->SetCacheWindow(0.0, 60 * kTPS, show.sequence);
  Settle();
  // Loaded, but no renderer heard of it: the load stays pending.
  EXPECT_TRUE(show.Media(entry)->mLoaded);
  EXPECT_EQ(QXClipMediaCache::GetGlobalLoadCount(), 1u);
  EXPECT_EQ(show.cache->GetPendingLoads(), 1);
  EXPECT_TRUE(Reports(trace).empty());
  // The renderer's registration completes it at once.
  const auto video = show.NewRenderer(entry, false, 1);
  video->Register(entry);
  EXPECT_EQ(video->Types(), std::vector<int>{kLoaded});
  EXPECT_EQ(QXClipMediaCache::GetGlobalLoadCount(), 0u);
  EXPECT_EQ(show.cache->GetPendingLoads(), 0);
  EXPECT_EQ(Reports(trace), std::vector<std::string>{"VideoRenderSessionReady:0"});
}

TEST_F(ClipMediaCache, APurgedEntryLoadsAgainBeforeItIsAnnounced) {
  Folder folder;
  Show show;
  const auto entry = show.Add(0, 5, folder.Png("photo.png"));
  show.cache->SetCacheWindow(0.0, 60 * kTPS, show.sequence);
  Settle();
  ASSERT_TRUE(show.Media(entry)->mLoaded);
  show.cache->SetCacheWindow(30);  // purged before any renderer heard of it
  EXPECT_FALSE(show.Media(entry)->mLoaded);
  EXPECT_EQ(QXClipMediaCache::GetGlobalLoadCount(), 0u);
  EXPECT_EQ(show.cache->GetPendingLoads(), 0);
  const auto video = show.NewRenderer(entry, false, 1);
  {
    // The new load cannot finish until the gate opens; a registration now
    // must not take the still-opening clip for loaded.
    ExecutorGate gate;
    EXPECT_EQ(show.cache->SetCacheWindow(1), 1);
    video->Register(entry);
    EXPECT_TRUE(video->Types().empty());
  }
  ASSERT_TRUE(video->WaitFor(1));
  EXPECT_EQ(video->Types(), std::vector<int>{kLoaded});
  EXPECT_EQ(video->StillOnArrival(), std::vector<bool>{true});
}

TEST_F(ClipMediaCache, MediaAndAudioRenderersOfAMovie) {
  corvane::testcontrol::GetScript().sources[u"/m/movie.mov"] = corvane::testcontrol::SourceSpec();  // audio and video
  Show show;
  const auto entry = show.Add(0, 5, "/m/movie.mov");
  const auto video = show.NewRenderer(entry, false, 1);
  const auto audio = show.NewRenderer(entry, true, 1);
  video->Register(entry);
  show.cache->SetCacheWindow(0);
  ASSERT_TRUE(video->WaitFor(1));
  Settle();
  // The audio renderer has not registered: the load is not finished.
  EXPECT_EQ(show.cache->GetPendingLoads(), 1);
  EXPECT_EQ(QXClipMediaCache::GetGlobalLoadCount(), 1u);
  // Its registration tells both again and finishes the load.
  audio->Register(entry);
  ASSERT_TRUE(audio->WaitFor(1));
  ASSERT_TRUE(video->WaitFor(2));
  EXPECT_EQ(video->Types(), (std::vector<int>{kLoaded, kLoaded}));
  EXPECT_EQ(show.cache->GetPendingLoads(), 0);
  EXPECT_EQ(QXClipMediaCache::GetGlobalLoadCount(), 0u);
  ASSERT_TRUE(audio->LastClip());
  EXPECT_TRUE(audio->LastClip()->GetSource());
  // Purge: the video function hears first, then the audio one.
  std::vector<std::string> order;
  std::mutex orderMutex;
  video->onNote = [&](const boost::shared_ptr<QXClip>&, Type) {
    std::lock_guard<std::mutex> lock(orderMutex);
    order.push_back("video");
  };
  audio->onNote = [&](const boost::shared_ptr<QXClip>&, Type) {
    std::lock_guard<std::mutex> lock(orderMutex);
    order.push_back("audio");
  };
  show.cache->SetCacheWindow(40);
  ASSERT_TRUE(audio->WaitFor(2));
  EXPECT_EQ(order, (std::vector<std::string>{"video", "audio"}));
}

TEST_F(ClipMediaCache, AFailedMediaLoadLeavesItsLoadedLook) {
  TraceCapture trace("QXSequence:6");
  Host host;
  Show show;
  // A movie the file server does not know, with a look the host provides,
  // on the root layer: the whole picture's look.
  const auto entry = show.Add(0, 5, "/m/unknown.mov", PrepareMediaAsyncInfo(), HostMedia(host.registration), "root");
  const auto video = show.NewRenderer(entry, false, 1);
  video->Register(entry);
  // Two loads start; the movie's may fail before the pass returns.
  show.cache->SetCacheWindow(0.0, 60 * kTPS, show.sequence);
  // The renderers waiting for the movie hear that it is not coming, one
  // registered later too.
  ASSERT_TRUE(video->WaitFor(1));
  EXPECT_EQ(video->Types(), std::vector<int>{kFailed});
  const auto audio = show.NewRenderer(entry, true, 1);
  audio->Register(entry);
  ASSERT_TRUE(audio->WaitFor(1));
  EXPECT_EQ(audio->Types(), std::vector<int>{kFailed});
  ASSERT_TRUE(host.rec.WaitFor(1));
  // The identity look, 225 x 15, three bytes a pixel in rows of 675.
  const testimages::Bytes look = testimages::IdentityLookPixels(3);
  Provide(host.Requests()[0], FrameInfo(225, 15, 675, true), look.data());
  Settle();
  const auto media = show.Media(entry);
  EXPECT_FALSE(media->mClip);
  ASSERT_TRUE(media->mLookClip);
  EXPECT_TRUE(media->mGlobalLook);
  EXPECT_TRUE(show.sequence->GetOutputOptions());
  EXPECT_EQ(show.cache->GetPendingLoads(), 0);
  EXPECT_EQ(Reports(trace), std::vector<std::string>{"VideoRenderSessionReady:1"});
  // The failed media are not opened again while the entry stays in the
  // window (not for every frame); once it has left the window and come
  // back they are, and the look is not.
  const auto lookClip = media->mLookClip;
  EXPECT_EQ(show.cache->SetCacheWindow(1), 0);
  EXPECT_EQ(show.cache->SetCacheWindow(20), 0);
  EXPECT_EQ(show.cache->SetCacheWindow(1), 1);
  Settle();
  EXPECT_EQ(media->mLookClip, lookClip);
  EXPECT_EQ(Reports(trace).size(), 1u);
}

TEST_F(ClipMediaCache, AFirstWindowWithNothingToLoadIsReportedAtOnce) {
  TraceCapture trace("QXSequence:6");
  Show show;
  show.Add(30, 35, "/m/later.mov");
  show.cache->SetCacheWindow(0.0, 60 * kTPS, show.sequence);
  EXPECT_EQ(Reports(trace), std::vector<std::string>{"VideoRenderSessionReady:0"});
  // Passes after it report nothing.
  show.cache->SetCacheWindow(30);
  Settle();
  EXPECT_EQ(Reports(trace).size(), 1u);
}

// A renderer that goes while it is being told, from inside its own
// notification, and whose destructor calls back into the cache.
TEST_F(ClipMediaCache, ARendererMayGoDuringItsNotification) {
  Folder folder;
  for (const bool purge : {false, true}) {
    SCOPED_TRACE(purge ? "unloaded" : "loaded");
    Show show;
    const auto entry = show.Add(0, 5, folder.Png("photo.png"));
    const auto other = show.Add(0, 5, folder.Png("other.png"));
    if (purge) {
      show.cache->SetCacheWindow(0);
      Settle();
    }
    // Only `holder` keeps the renderer; its function holds it weakly.
    boost::shared_ptr<Renderer> holder = show.NewRenderer(entry, false, 1);
    std::atomic<bool> destroyed{false};
    const auto cache = show.cache;
    holder->onDestroy = [&, cache] {
      cache->UnregisterReadyNotification(other->mMediaGuid, 7);
      cache->RemoveEntry(Guid::CreateUnique());
      cache->SetCacheWindow(purge ? 44.0 : 3.0);
      destroyed = true;
    };
    holder->onNote = [&](const boost::shared_ptr<QXClip>&, Type) { holder.reset(); };
    holder->Register(entry, false);
    if (purge) {
      show.cache->SetCacheWindow(40);
    } else {
      show.cache->SetCacheWindow(0);
    }
    Settle();
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(show.cache->GetReadyNotificationCount(), 0u);
  }
}

// Window passes, loads and renderers of two sessions on several threads at
// once (the test to run under ThreadSanitizer by hand).
TEST_F(ClipMediaCache, PassesLoadsAndRenderersAtOnce) {
  Folder folder;
  Show show;
  std::vector<boost::shared_ptr<ClipEntry>> entries;
  for (int i = 0; i < 4; ++i)
    entries.push_back(show.Add(i * 5, i * 5 + 5, folder.Png("p" + std::to_string(i) + ".png")));
  show.cache->SetCacheWindow(0.0, 60 * kTPS, show.sequence);
  std::thread passes([&] {
    for (int i = 0; i < 300; ++i) show.cache->SetCacheWindow(i % 2 ? 0.5 : 40.0 + (i % 7));
  });
  std::vector<std::thread> sessions;
  for (QXClipMediaCache::RenderSessionKey key = 1; key <= 2; ++key)
    sessions.emplace_back([&, key] {
      for (int round = 0; round < 50; ++round) {
        std::vector<boost::shared_ptr<Renderer>> renderers;
        for (const auto& e : entries) {
          // Held weakly by their functions: each round's renderers go at
          // its end, and unregister as they go.
          renderers.push_back(show.NewRenderer(e, false, key));
          renderers.back()->Register(e, false);
        }
      }
    });
  for (auto& t : sessions) t.join();
  passes.join();
  Settle();
  EXPECT_EQ(show.cache->GetReadyNotificationCount(), 0u);
  show.cache->SetCacheWindow(35);
  Settle();
  for (const auto& e : entries) EXPECT_FALSE(show.Media(e)->mClip);
}

// ---- registrations ----

// A notification function whose last copy unregisters from the cache when
// it goes, as a renderer that dies with its function does.
struct UnregistersOnDestruction {
  boost::shared_ptr<QXClipMediaCache> cache;
  Guid other;
  int* destroyed;
  ~UnregistersOnDestruction() {
    cache->UnregisterReadyNotification(other, 1);
    ++*destroyed;
  }
};

TEST(ClipMediaCacheRegistrations, ReplacedFunctionsGoOutsideTheLock) {
  const boost::shared_ptr<QXClipMediaCache> cache = boost::make_shared<QXClipMediaCache>();
  int destroyed = 0;
  const Guid a = Guid::CreateUnique(), b = Guid::CreateUnique(), c = Guid::CreateUnique();
  const QXClipMediaCache::NotificationFunction nothing = [](auto, auto) {};
  {
    const boost::shared_ptr<UnregistersOnDestruction> holder(new UnregistersOnDestruction{cache, c, &destroyed});
    cache->RegisterReadyNotification([holder](auto, auto) {}, boost::shared_ptr<ClipEntry>(), a, 1);
  }
  cache->RegisterReadyNotification(nothing, boost::shared_ptr<ClipEntry>(), b, 1);
  cache->RegisterReadyNotification(nothing, boost::shared_ptr<ClipEntry>(), c, 1);
  // Another session's function under the same GUID stands beside it.
  cache->RegisterReadyNotification(nothing, boost::shared_ptr<ClipEntry>(), a, 2);
  EXPECT_EQ(4u, cache->GetReadyNotificationCount());
  // Replacing (a, 1) destroys the holder, which unregisters (c, 1).
  cache->RegisterReadyNotification(nothing, boost::shared_ptr<ClipEntry>(), a, 1);
  EXPECT_EQ(1, destroyed);
  EXPECT_EQ(3u, cache->GetReadyNotificationCount());
  cache->UnregisterReadyNotification(a, 2);
  EXPECT_EQ(2u, cache->GetReadyNotificationCount());
  cache->UnregisterAllReadyNotifications();
  EXPECT_EQ(0u, cache->GetReadyNotificationCount());
  cache->UnregisterReadyNotification(a, 1);  // absent: nothing
}

TEST(ClipMediaCacheRegistrations, UnregisterAllSurvivesFunctionsThatUnregisterOthers) {
  const boost::shared_ptr<QXClipMediaCache> cache = boost::make_shared<QXClipMediaCache>();
  int destroyed = 0;
  std::vector<Guid> keys;
  for (int i = 0; i < 4; ++i) keys.push_back(Guid::CreateUnique());
  std::sort(keys.begin(), keys.end());
  for (int i = 0; i < 4; ++i) {
    const boost::shared_ptr<UnregistersOnDestruction> holder(
        new UnregistersOnDestruction{cache, keys[(i + 1) % 4], &destroyed});
    cache->RegisterReadyNotification([holder](auto, auto) {}, boost::shared_ptr<ClipEntry>(), keys[i], 1);
  }
  cache->UnregisterAllReadyNotifications();
  EXPECT_EQ(0u, cache->GetReadyNotificationCount());
  EXPECT_EQ(4, destroyed);
}

TEST(ClipMediaCacheRegistrations, AddReplacesAndRemoveForChecksTheOwner) {
  Show show;
  const auto first = show.Add(0, 1, "/m/a.mov");
  const auto second = show.Add(0, 1, "/m/b.mov");
  const Guid key = first->mMediaGuid;
  show.cache->AddEntry(key, show.Media(second));
  EXPECT_EQ(second, show.cache->GetEntry(key)->mClipEntry);
  EXPECT_FALSE(show.cache->RemoveEntryFor(key, first.get()));
  EXPECT_TRUE(show.cache->RemoveEntryFor(key, second.get()));
  EXPECT_FALSE(show.cache->GetEntry(key));
  show.cache->RemoveEntry(key);  // absent: nothing
}

// ---- shutdown ----

TEST_F(ClipMediaCache, ShutdownLetsThePendingLoadsGo) {
  Host host;
  boost::weak_ptr<QXClipMediaCache> watch;
  {
    Show show;
    show.Add(0, 5, "", HostMedia(host.registration));
    show.cache->SetCacheWindow(0);
    watch = show.cache;
  }
  Settle();
  // The pending load keeps the cache.
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(QXClipMediaCache::GetGlobalLoadCount(), 1u);
  Vistarix::RunShutdownHooks();
  Settle();
  EXPECT_EQ(QXClipMediaCache::GetGlobalLoadCount(), 0u);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(QXClip::sClipsWaitingForAsyncProvidedMedia.Size(), 0u);
}

// The cache installs its shutdown as the session's media-cache step: the
// last release runs it after the clips waiting for host media.
TEST(ClipMediaCacheShutdown, TheLastSessionReleaseShutsTheCacheDown) {
  TraceCapture trace("QXMediaCache:6");
  const auto shutdownSeen = [&] {
    for (const std::string& m : trace.Messages("QXMediaCache"))
      if (m.rfind("QXClipMediaCache::Shutdown", 0) == 0) return true;
    return false;
  };
  std::vector<std::string> order;
  Vistarix::AddShutdownHook(Vistarix::kShutdownClipsWaitingForMedia, "test: clips",
                            [&] { order.push_back(shutdownSeen() ? "clips after the cache" : "clips"); });
  Vistarix::AddShutdownHook(Vistarix::kShutdownClipMediaCache + 1, "test: after the cache",
                            [&] { order.push_back(shutdownSeen() ? "cache" : "no cache"); });
  Vistarix::RunShutdownHooks();
  Vistarix::RemoveShutdownHook("test: clips");
  Vistarix::RemoveShutdownHook("test: after the cache");
  EXPECT_EQ((std::vector<std::string>{"clips", "cache"}), order);
  EXPECT_EQ(0u, QXClipMediaCache::GetGlobalLoadCount());
}

}  // namespace
