// A sequence reaches its clip media cache only through the factory the
// media folder installs; this program links no media folder.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model/ClipEntry.h"
#include "model/QXLayerPropertyUpdate.h"
#include "model/QXSequence.h"
#include "model/QXSequenceMediaCache.h"
#include "model/QXTrack.h"

using namespace Vistarix;
using tovcore::filesupport::File;
using tovcore::utility::Guid;

namespace {

// Writes down what the sequence and its tracks ask of their cache.
class LogCache : public QXSequenceMediaCache {
 public:
  // The log is borrowed and must outlive the cache.
  explicit LogCache(std::vector<std::string>* log) : mLog(log) {}
  void AddEntry(const Guid& key, const boost::shared_ptr<MediaEntry>& entry) override {
    mLog->push_back("add");
    mEntries[key] = entry;
  }
  // Leaves no log line, so a "remove" in the log can only come from RemoveEntryFor.
  void RemoveEntry(const Guid& key) override { mEntries.erase(key); }
  bool RemoveEntryFor(const Guid& key, const ClipEntry*) override {
    mLog->push_back("remove");
    return mEntries.erase(key) != 0;
  }
  boost::shared_ptr<MediaEntry> GetEntry(const Guid& key) const override {
    // Looked up with find, because operator[] would insert an empty entry and can't be used in a
    // const method.
    const auto it = mEntries.find(key);
    return it == mEntries.end() ? boost::shared_ptr<MediaEntry>() : it->second;
  }
  std::map<Guid, boost::shared_ptr<MediaEntry>> GetEntries() const override { return mEntries; }
  void UnregisterAllReadyNotifications() override { mLog->push_back("unregister all"); }

 private:
  std::vector<std::string>* mLog;
  std::map<Guid, boost::shared_ptr<MediaEntry>> mEntries;
};

// A clip of four seconds (in 0, out 4) placed at the given start. The caller owns the result; the
// tests pass get() of the temporary, which lives until the AddClipFromFilePath call has returned.
std::unique_ptr<QXTrackClipInfo> Info(int64_t startSeconds) {
  std::unique_ptr<QXTrackClipInfo> info(new QXTrackClipInfo());
  info->startTime = _QXTime64{startSeconds, 1};
  info->inTime = _QXTime64{0, 1};
  info->outTime = _QXTime64{4, 1};
  return info;
}

TEST(SequenceMediaCache, WithoutMediaFolderAndWithAnInstalledFactory) {
  // The factory is static and shared by all sequences in the process, so the test first clears
  // whatever may be installed.
  QXSequenceMediaCache::SetFactory(QXSequenceMediaCache::Factory());
  {
    // No factory: no cache, and an entry with media is kept without one.
    const auto seq = QXSequence::Create(boost::rational<long long>(0), nullptr, nullptr);
    EXPECT_FALSE(seq->GetQXClipMediaCache());
    const auto track = seq->CreateNewTrack("files");
    track->AddClipFromFilePath(File(u"/m/photo.jpg"), Info(0).get(), kQXClipEntryVideo, false);
    EXPECT_EQ(1u, track->GetClipEntryCount());
  }

  std::vector<std::string> log;
  // The factory holds a reference to the local log, so it has to be taken out again before this
  // function returns.
  QXSequenceMediaCache::SetFactory(
      [&log]() -> boost::shared_ptr<QXSequenceMediaCache> { return boost::shared_ptr<LogCache>(new LogCache(&log)); });
  {
    const auto seq = QXSequence::Create(boost::rational<long long>(0), nullptr, nullptr);
    const auto cache = seq->GetQXClipMediaCache();
    ASSERT_TRUE(cache);
    const auto track = seq->CreateNewTrack("files");
    track->AddClipFromFilePath(File(u"/m/a.jpg"), Info(1).get(), kQXClipEntryVideo, false);
    // A copy of the pointer, so the entry and its media GUID can still be used after the track has
    // replaced it.
    const auto first = track->GetClipEntries().begin()->second;
    ASSERT_TRUE(cache->GetEntry(first->mMediaGuid));
    EXPECT_EQ(first, cache->GetEntry(first->mMediaGuid)->mClipEntry);
    // The replacement under the same start drops the replaced entry's media.
    track->AddClipFromFilePath(File(u"/m/b.jpg"), Info(1).get(), kQXClipEntryVideo, false);
    EXPECT_FALSE(cache->GetEntry(first->mMediaGuid));
    EXPECT_EQ(1u, cache->GetEntries().size());
  }
  QXSequenceMediaCache::SetFactory(QXSequenceMediaCache::Factory());
  // Compared after the scope, since "unregister all" is logged only as the sequence is torn down.
  // The order also shows that the replacement's media is added before the replaced entry's is
  // removed.
  EXPECT_EQ(log, (std::vector<std::string>{"add", "add", "remove", "unregister all"}));
}

}  // namespace
