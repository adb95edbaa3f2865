// Registration side of the clip media cache: entries, ready notifications,
// and the process-wide shutdown.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "base/SessionHooks.h"
#include "media/QXClipMediaCache.h"
#include "model/ClipEntry.h"
#include "support/TraceCapture.h"

using namespace Vistarix;
using tovcore::utility::Guid;

namespace {

boost::shared_ptr<MediaEntry> EntryFor(const boost::shared_ptr<ClipEntry>& clipEntry) {
  boost::shared_ptr<MediaEntry> e = boost::make_shared<MediaEntry>();
  e->mClipEntry = clipEntry;
  return e;
}

boost::shared_ptr<ClipEntry> AnyClipEntry() {
  return ClipEntry::Create(Guid::CreateUnique(), nullptr, QXLayerProperties(), kQXClipEntryVideo);
}

TEST(ClipMediaCache, AddReplacesAndRemoveForChecksTheOwner) {
  const boost::shared_ptr<QXClipMediaCache> cache = boost::make_shared<QXClipMediaCache>();
  const Guid key = Guid::CreateUnique();
  const auto first = AnyClipEntry(), second = AnyClipEntry();
  cache->AddEntry(key, EntryFor(first));
  cache->AddEntry(key, EntryFor(second));
  ASSERT_EQ(1u, cache->GetEntries().size());
  EXPECT_EQ(second, cache->GetEntry(key)->mClipEntry);

  // The key now serves `second`: removing it for `first` leaves it.
  EXPECT_FALSE(cache->RemoveEntryFor(key, first.get()));
  EXPECT_TRUE(cache->GetEntry(key));
  EXPECT_TRUE(cache->RemoveEntryFor(key, second.get()));
  EXPECT_FALSE(cache->GetEntry(key));
  EXPECT_FALSE(cache->RemoveEntryFor(key, second.get()));
  cache->RemoveEntry(key);  // absent: nothing
  EXPECT_TRUE(cache->GetEntries().empty());
}

// A notification function whose last copy unregisters from the cache when
// it goes, as a renderer that dies with its function does: it must go only
// after the shared mutex was released, or this deadlocks.
struct UnregistersOnDestruction {
  boost::shared_ptr<QXClipMediaCache> cache;
  Guid other;
  int* destroyed;
  ~UnregistersOnDestruction() {
    cache->UnregisterReadyNotification(other);
    ++*destroyed;
  }
};

TEST(ClipMediaCache, NotificationsGoOutsideTheLock) {
  const boost::shared_ptr<QXClipMediaCache> cache = boost::make_shared<QXClipMediaCache>();
  int destroyed = 0;
  const Guid a = Guid::CreateUnique(), b = Guid::CreateUnique(), c = Guid::CreateUnique();
  {
    const boost::shared_ptr<UnregistersOnDestruction> holder(new UnregistersOnDestruction{cache, c, &destroyed});
    cache->RegisterReadyNotification(
        [holder](boost::shared_ptr<QXClip>, QXClipMediaCache::QXMediaCacheNotificationType) {}, AnyClipEntry(), a);
  }
  cache->RegisterReadyNotification(QXClipMediaCache::NotificationFunction([](auto, auto) {}), AnyClipEntry(), b);
  cache->RegisterReadyNotification(QXClipMediaCache::NotificationFunction([](auto, auto) {}), AnyClipEntry(), c);
  EXPECT_EQ(3u, cache->GetReadyNotificationCount());

  // Replacing a's function destroys the holder, which unregisters c.
  cache->RegisterReadyNotification(QXClipMediaCache::NotificationFunction([](auto, auto) {}), AnyClipEntry(), a);
  EXPECT_EQ(1, destroyed);
  EXPECT_EQ(2u, cache->GetReadyNotificationCount());

  cache->UnregisterAllReadyNotifications();
  EXPECT_EQ(0u, cache->GetReadyNotificationCount());
  cache->UnregisterReadyNotification(a);  // absent: nothing
}

TEST(ClipMediaCache, UnregisterAllSurvivesFunctionsThatUnregisterOthers) {
  const boost::shared_ptr<QXClipMediaCache> cache = boost::make_shared<QXClipMediaCache>();
  int destroyed = 0;
  std::vector<Guid> keys;
  for (int i = 0; i < 4; ++i) keys.push_back(Guid::CreateUnique());
  std::sort(keys.begin(), keys.end());
  // Each function's holder unregisters the next key when it goes.
  for (int i = 0; i < 4; ++i) {
    const boost::shared_ptr<UnregistersOnDestruction> holder(
        new UnregistersOnDestruction{cache, keys[(i + 1) % 4], &destroyed});
    cache->RegisterReadyNotification([holder](auto, auto) {}, AnyClipEntry(), keys[i]);
  }
  cache->UnregisterAllReadyNotifications();
  EXPECT_EQ(0u, cache->GetReadyNotificationCount());
  EXPECT_EQ(4, destroyed);
}

TEST(ClipMediaCache, ShutdownWithNoLoadsLeavesAnEmptyTable) {
  QXClipMediaCache::Shutdown();
  QXClipMediaCache::Shutdown();
  EXPECT_EQ(0u, QXClipMediaCache::GetGlobalLoadCount());
}

// The cache installs its shutdown as the session's media-cache step: the
// last release runs it after the clips waiting for host media.
TEST(ClipMediaCache, TheLastSessionReleaseShutsTheCacheDown) {
  TraceCapture trace("QXMediaCache:6");
  const auto shutdownSeen = [&] {
    for (const std::string& m : trace.Messages("QXMediaCache"))
      if (m.rfind("QXClipMediaCache::Shutdown", 0) == 0) return true;
    return false;
  };
  std::vector<std::string> order;
  AddShutdownHook(kShutdownClipsWaitingForMedia, "test: clips",
                  [&] { order.push_back(shutdownSeen() ? "clips after the cache" : "clips"); });
  AddShutdownHook(kShutdownClipMediaCache + 1, "test: after the cache",
                  [&] { order.push_back(shutdownSeen() ? "cache" : "no cache"); });
  RunShutdownHooks();
  RemoveShutdownHook("test: clips");
  RemoveShutdownHook("test: after the cache");
  EXPECT_EQ((std::vector<std::string>{"clips", "cache"}), order);
  EXPECT_EQ(0u, QXClipMediaCache::GetGlobalLoadCount());
}

}  // namespace
