// Tracks: keys of the adds, replacement under one key, the media entries
// registered with the cache, and how added clips merge into the sequence.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

#include "TestClip.h"
#include "base/KroffTypes.h"
#include "base/SessionServices.h"
#include "media/QXClipMediaCache.h"
#include "model/QXLayerPropertyUpdate.h"
#include "model/QXSequence.h"
#include "support/TraceCapture.h"

using namespace Vistarix;
using Rational = boost::rational<long long>;
using tovcore::filesupport::File;
using tovcore::utility::Guid;

namespace {

// Rates in these tests are ticks per frame or per sample, so the smaller number is the faster
// rate: kTPS / 60 is 60 frames a second and less than kTPS / 30.
constexpr int64_t kTPS = tovmediatypes::kTicksPerSecond;

// A record with times in seconds (scale 1000 for fractions of a second).
std::unique_ptr<QXTrackClipInfo> Info(double start, double in, double out) {
  // The cast to int64_t cuts each time to whole milliseconds, so arguments need no more than three
  // decimals. The caller owns the record. Where a test passes Info(...).get(), the temporary lives
  // until the end of that add statement, so an entry must not depend on the pointer afterwards.
  std::unique_ptr<QXTrackClipInfo> info(new QXTrackClipInfo());
  info->startTime = _QXTime64{int64_t(start * 1000), 1000};
  info->inTime = _QXTime64{int64_t(in * 1000), 1000};
  info->outTime = _QXTime64{int64_t(out * 1000), 1000};
  return info;
}

QXLayerProperties Props() {
  QXLayerProperties p;
  QXLayerPropertyUpdate::GetDefaultProperties(p, 0.0f, 0.0f);
  return p;
}

// Two fresh GUIDs per call, so two preparations can never be mistaken for each other. A test that
// needs the same look twice must keep one result and pass it again, while a default-constructed
// PrepareMediaAsyncInfo stands for no preparation.
PrepareMediaAsyncInfo Prepared() {
  return PrepareMediaAsyncInfo(ConvertGUID(Guid::CreateUnique()), ConvertGUID(Guid::CreateUnique()));
}

bool SameGUID(const _QXGUID& a, const _QXGUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// For tests that look at the entry and not at the merge: no size, no streams and zero rates give
// the sequence nothing to take over.
boost::shared_ptr<TestClip> AnyClip() { return TestClip::Make(0, 0, false, false, 0, 0); }

TEST(Track, CreatedTracksAndTheirDump) {
  const auto seq = QXSequence::Create(Rational(0), nullptr, nullptr);
  int dispatcher = 0;
  // A track picks up the lent address while it is being created. It is withdrawn before the second
  // track is made, so one track carries it and the other carries null, and the pointer to this
  // local does not stay behind for later tests.
  SetDispatcherAddress(&dispatcher);  // as a session lends it
  const auto a = seq->CreateNewTrack("0");
  SetDispatcherAddress(nullptr);
  const auto b = seq->CreateNewTrack("0");  // names need not be unique
  EXPECT_EQ(2u, seq->GetTrackCount());
  EXPECT_EQ(a, seq->GetTracks()[0]);
  EXPECT_EQ(b, seq->GetTracks()[1]);
  EXPECT_EQ(a.get(), a->GetBindingHeader()->owner);
  EXPECT_EQ(&dispatcher, a->GetBindingHeader()->dispatcher);
  EXPECT_EQ(nullptr, b->GetBindingHeader()->dispatcher);
  EXPECT_EQ(seq, a->GetOwner());

  // The capture starts after the tracks exist. The single header line expected below shows both
  // that scaling an empty track is harmless and that a dump without clips prints no clip lines.
  TraceCapture trace("DumpTracks:6");
  a->ScaleKeyframes(kQXCenterX, 2.0f);  // empty track: nothing
  a->DumpTrack();
  const auto lines = trace.Messages("DumpTracks");
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("--- track <0> ---", lines[0]);
}

TEST(Track, KeysOfTheAdds) {
  // Start 2 s, in 1 s: clip and animation entries lie at 3 s, file-path
  // entries at their start.
  const auto seq = QXSequence::Create(Rational(0), nullptr, nullptr);
  // The cases share this record, so a difference in key comes from the add method alone: 2 + 1 = 3
  // s where the in point counts, 2 s where it does not. An in point of 0 would hide the
  // difference.
  const auto info = Info(2, 1, 5);
  const PrepareMediaAsyncInfo none;
  const struct {
    const char* name;
    std::function<void(QXTrack&)> add;
    int64_t key;
  } cases[] = {
      {"clip", [&](QXTrack& t) { t.AddClipFromQXClip(AnyClip(), info.get(), Props(), 1, false); }, 3 * kTPS},
      {"animation", [&](QXTrack& t) { t.AddClipForAnimation(info.get(), Props(), false); }, 3 * kTPS},
      {"animation with look", [&](QXTrack& t) { t.AddClipForAnimation2(info.get(), Prepared(), Props(), false); },
       3 * kTPS},
      {"file", [&](QXTrack& t) { t.AddClipFromFilePath(File(u"/m/a.mov"), info.get(), none, Props(), 2, false); },
       2 * kTPS},
      {"file with look",
       [&](QXTrack& t) { t.AddClipFromFilePath2(File(u"/m/a.mov"), info.get(), none, Prepared(), Props(), 2, false); },
       2 * kTPS},
      {"plain file", [&](QXTrack& t) { t.AddClipFromFilePath(File(u"/m/a.mov"), info.get(), 2, false); }, 2 * kTPS},
  };
  for (const auto& c : cases) {
    // Each case gets its own track. On a shared one, entries with the same key would replace each
    // other and the count of one would prove nothing.
    const auto track = seq->CreateNewTrack(c.name);
    c.add(*track);
    const auto entries = track->GetClipEntries();
    // An assertion that stops the test, because the next line reads begin(), which must not be
    // dereferenced on an empty map.
    ASSERT_EQ(1u, entries.size()) << c.name;
    EXPECT_EQ(c.key, entries.begin()->first) << c.name;
  }
}

TEST(Track, MediaEntriesRegisteredWithTheCache) {
  const auto seq = QXSequence::Create(Rational(0), nullptr, nullptr);
  const auto cache = seq->GetQXClipMediaCache();
  const auto track = seq->CreateNewTrack("layer");
  const auto info = Info(0, 0, 4);

  // A file with its media and look preparations, keyed by the entry's media GUID.
  const PrepareMediaAsyncInfo media = Prepared(), look = Prepared();
  track->AddClipFromFilePath2(File(u"/m/photo.jpg"), info.get(), media, look, Props(), 2, true);
  const auto entry = track->GetClipEntries().begin()->second;
  EXPECT_TRUE(entry->mManagedContent);
  EXPECT_TRUE(entry->mHeadsUpDisplay);
  // Registering a file does not open it: the entry has no clip yet, and the cache record's clip,
  // look clip and loaded flag are still unset further down.
  EXPECT_FALSE(entry->mClip);
  const auto m = cache->GetEntry(entry->mMediaGuid);
  ASSERT_TRUE(m);
  EXPECT_EQ(entry, m->mClipEntry);
  EXPECT_EQ(u"/m/photo.jpg", m->mFile.GetFullPath());
  EXPECT_TRUE(SameGUID(media.mMediaGuid, m->mMediaInfo.mMediaGuid));
  EXPECT_TRUE(SameGUID(media.mCallbackGuid, m->mMediaInfo.mCallbackGuid));
  EXPECT_TRUE(SameGUID(look.mMediaGuid, m->mLookInfo.mMediaGuid));
  EXPECT_FALSE(m->mClip || m->mLookClip || m->mLoaded || m->mGlobalLook);

  // A look-only animation, keyed by the look's media GUID, without a file.
  const auto rootTrack = seq->CreateNewTrack("root");
  const PrepareMediaAsyncInfo globalLook = Prepared();
  rootTrack->AddClipForAnimation2(info.get(), globalLook, Props(), false);
  const auto animation = rootTrack->GetClipEntries().begin()->second;
  EXPECT_TRUE(animation->mManagedContent);
  EXPECT_EQ(uint32_t(kQXClipEntryAnimationOnly), animation->mKind);
  // With no media preparation, the look's own media GUID is the key, so whoever prepared the look
  // can find the record by the GUID it already holds.
  const auto l = cache->GetEntry(ConvertGUID(globalLook.mMediaGuid));
  ASSERT_TRUE(l);
  EXPECT_EQ(animation, l->mClipEntry);
  EXPECT_TRUE(l->mFile.IsEmpty());
  EXPECT_FALSE(l->mMediaInfo.HasMedia());
  EXPECT_TRUE(SameGUID(globalLook.mMediaGuid, l->mLookInfo.mMediaGuid));

  // The plain file add: no preparation, the default properties of 0 x 0.
  const auto plainTrack = seq->CreateNewTrack("plain");
  plainTrack->AddClipFromFilePath(File(u"/m/song.m4a"), info.get(), 1, false);
  const auto plain = plainTrack->GetClipEntries().begin()->second;
  const auto p = cache->GetEntry(plain->mMediaGuid);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->mMediaInfo.HasMedia());
  EXPECT_FALSE(p->mLookInfo.HasMedia());
  // Opacity 1 and width 0 together tell default properties for an empty picture from a record that
  // was merely zeroed, where opacity would be 0 as well.
  EXPECT_EQ(1.0f, plain->mInitialProperties.Property(kQXOpacity));
  EXPECT_EQ(0.0f, plain->mInitialProperties.Property(kQXWidth));

  // Clip and animation entries register nothing.
  const auto other = seq->CreateNewTrack("other");
  other->AddClipFromQXClip(AnyClip(), info.get(), Props(), 1, false);
  // Starting at 9 s gives this entry another key than the clip at 0 s, so it is added beside the
  // clip and does not replace it.
  other->AddClipForAnimation(Info(9, 0, 1).get(), Props(), false);
  // The three are the file with its look, the look-only animation and the plain file.
  EXPECT_EQ(3u, cache->GetEntries().size());
}

TEST(Track, ReplacementUnderOneKey) {
  const auto seq = QXSequence::Create(Rational(0), nullptr, nullptr);
  const auto cache = seq->GetQXClipMediaCache();
  TraceCapture trace("QXSequence:2");

  // Two clips under one key: one entry remains, the duration counts both.
  const auto clips = seq->CreateNewTrack("clips");
  clips->AddClipFromQXClip(TestClip::Make(0, 0, true, false, 0, 0), Info(1, 0, 10).get(), Props(), 1, false);
  const auto second =
      clips->AddClipFromQXClip(TestClip::Make(0, 0, true, false, 0, 0), Info(1, 0, 4).get(), Props(), 1, false);
  ASSERT_EQ(1u, clips->GetClipEntryCount());
  EXPECT_EQ(second, clips->GetClipEntries().begin()->second);
  // The first clip ends at 1 + 10 = 11 s, the second at 1 + 4 = 5 s. Replacing the longer clip
  // does not recompute the duration from the entries that remain, so 11 stays.
  EXPECT_EQ(Rational(11), seq->GetDuration());
  EXPECT_EQ(1u, trace.Messages("QXSequence").size());

  // Two files under one key: the replaced entry's media leaves the cache.
  const auto files = seq->CreateNewTrack("files");
  files->AddClipFromFilePath(File(u"/m/1.mov"), Info(0, 0, 3).get(), 2, false);
  // This reference keeps the first entry alive after the track has dropped it. Its media GUID is
  // needed below to ask the cache for a record that should be gone.
  const auto firstFile = files->GetClipEntries().begin()->second;
  files->AddClipFromFilePath(File(u"/m/2.mov"), Info(0, 0, 3).get(), 2, false);
  const auto secondFile = files->GetClipEntries().begin()->second;
  ASSERT_EQ(1u, files->GetClipEntryCount());
  EXPECT_FALSE(cache->GetEntry(firstFile->mMediaGuid));
  ASSERT_TRUE(cache->GetEntry(secondFile->mMediaGuid));
  EXPECT_EQ(u"/m/2.mov", cache->GetEntry(secondFile->mMediaGuid)->mFile.GetFullPath());

  // The same look under one key: the new registration stays.
  const auto looks = seq->CreateNewTrack("looks");
  const PrepareMediaAsyncInfo look = Prepared();
  looks->AddClipForAnimation2(Info(0, 0, 3).get(), look, Props(), false);
  // Old and new entry share one cache key here. Dropping the replaced entry's media by GUID after
  // the new registration would delete the new record too, so the order of the two steps matters.
  looks->AddClipForAnimation2(Info(0, 0, 3).get(), look, Props(), false);
  const auto kept = cache->GetEntry(ConvertGUID(look.mMediaGuid));
  ASSERT_TRUE(kept);
  EXPECT_EQ(looks->GetClipEntries().begin()->second, kept->mClipEntry);

  // A media entry replaced by an entry without media goes too.
  const auto mixed = seq->CreateNewTrack("mixed");
  // A file entry lies at its start and an animation at start plus in point. They meet at 5 s
  // because the in point is 0; with another in point both entries would remain.
  mixed->AddClipFromFilePath(File(u"/m/3.mov"), Info(5, 0, 3).get(), 2, false);
  const auto orphan = mixed->GetClipEntries().begin()->second;
  mixed->AddClipForAnimation(Info(5, 0, 3).get(), Props(), false);
  EXPECT_FALSE(cache->GetEntry(orphan->mMediaGuid));
  EXPECT_EQ(2u, cache->GetEntries().size());  // the second file and the look
}

TEST(Track, AddClipMergeRules) {
  constexpr int64_t k30 = kTPS / 30, k60 = kTPS / 60, k48k = kTPS / 48000, k96k = kTPS / 96000;
  // The largest tick count is the slowest conceivable rate, so it can never beat the rate the
  // sequence has. Zero is the opposite: it would win a plain minimum and therefore has to be
  // skipped as no rate.
  constexpr int64_t kUnset = std::numeric_limits<int64_t>::max();
  const struct Case {
    const char* name;
    bool locked;
    int width, height;
    bool audio, video;
    int64_t frameTicks, sampleTicks;
    double end;  // the entry ends there (start 0)
    // The expected values follow from the merge: the smaller positive tick count wins, starting
    // from 30 fps and 48 kHz. For example k96k is below k48k and replaces it, while 2 * k30, which
    // is 15 fps, leaves k30 in place.
    Rational duration;
    int64_t expectFrame, expectSample;
    int expectRight, expectBottom;
  } cases[] = {
      {"audio 0-10 s", false, 0, 0, true, false, 0, k48k, 10, Rational(10), k30, k48k, 0, 0},
      {"video only keeps the sample rate", false, 1920, 1080, false, true, k60, 0, 2, Rational(2), k60, k48k, 1920,
       1080},
      {"unset rates change nothing", false, 640, 480, false, true, kUnset, kUnset, 1, Rational(1), k30, k48k, 640, 480},
      {"96 kHz lifts the sample rate", false, 0, 0, true, false, 0, k96k, 1, Rational(1), k30, k96k, 0, 0},
      {"slower rates change nothing", false, 0, 0, true, true, 2 * k30, 2 * k48k, 1, Rational(1), k30, k48k, 0, 0},
      {"locked keeps duration and rates", true, 800, 600, true, true, k60, k96k, 20, Rational(0), k30, k48k, 800, 600},
  };
  for (const Case& c : cases) {
    // A new sequence per case, since merged sizes, rates and durations persist and would leak into
    // the next row.
    const auto seq = QXSequence::Create(Rational(0), nullptr, nullptr);
    // The lock has to be set before the add, because the merge happens during it. It holds back
    // duration and rates, but the size and the audio and video flags still come from the clip, as
    // the last row shows.
    seq->SetDurationLocked(c.locked);
    const auto track = seq->CreateNewTrack("0");
    track->AddClipFromQXClip(TestClip::Make(c.width, c.height, c.audio, c.video, c.frameTicks, c.sampleTicks),
                             Info(0, 0, c.end).get(), Props(), 1, false);
    QXSourceInfo info;
    seq->GetSourceInfo(info);
    EXPECT_EQ(c.duration, seq->GetDuration()) << c.name;
    // The duration is read through the getter and through the description, so the two cannot drift
    // apart unnoticed.
    EXPECT_EQ(c.duration, ConvertTime(info.duration)) << c.name;
    EXPECT_EQ(c.expectFrame, seq->GetVideoFrameRate().GetTicks()) << c.name;
    EXPECT_EQ(c.expectSample, seq->GetAudioSampleRate().GetTicks()) << c.name;
    EXPECT_EQ(c.expectRight, seq->GetWidth()) << c.name;
    EXPECT_EQ(c.expectBottom, seq->GetHeight()) << c.name;
    EXPECT_EQ(c.audio, bool(info.hasAudio)) << c.name;
    EXPECT_EQ(c.video, bool(info.hasVideo)) << c.name;
    EXPECT_TRUE(info.workOutPoint.numerator == 0) << c.name;  // stays the constructor's
  }
}

TEST(Track, LaterClipsWidenAndOrButNeverShrink) {
  const auto seq = QXSequence::Create(Rational(0), nullptr, nullptr);
  const auto track = seq->CreateNewTrack("0");
  track->AddClipFromQXClip(TestClip::Make(0, 0, true, false, 0, kTPS / 48000), Info(0, 0, 10).get(), Props(), 1, false);
  track->AddClipFromQXClip(TestClip::Make(640, 900, false, true, kTPS / 25, 0), Info(1, 0, 3).get(), Props(), 1, false);
  // Width and height are widened separately: the maximum of 640 and 1280 with the maximum of 900
  // and 720 gives 1280 x 900, a size that none of the clips has. This clip ends at 2 + 3 = 5 s,
  // before the sequence does.
  track->AddClipFromQXClip(TestClip::Make(1280, 720, false, false, 0, 0), Info(2, 0, 3).get(), Props(), 1, false);
  QXSourceInfo info;
  seq->GetSourceInfo(info);
  EXPECT_EQ(Rational(10), seq->GetDuration());  // the later, earlier-ending clips keep it
  EXPECT_EQ(1280, seq->GetWidth());
  EXPECT_EQ(900, seq->GetHeight());
  EXPECT_TRUE(info.hasAudio && info.hasVideo);
  EXPECT_EQ(kTPS / 30, seq->GetVideoFrameRate().GetTicks());  // 25 fps is slower

  // Animation and file-path entries change neither rectangle nor duration.
  track->AddClipForAnimation(Info(0, 0, 60).get(), Props(), false);
  track->AddClipFromFilePath(File(u"/m/long.mov"), Info(0, 0, 60).get(), 2, false);
  EXPECT_EQ(Rational(10), seq->GetDuration());
  EXPECT_EQ(1280, seq->GetWidth());
}

TEST(Track, ATrackWhoseSequenceIsGoneAddsNothing) {
  // Declared outside the block so that the track outlives the sequence. The track must not own its
  // sequence, or GetOwner would still answer one after the block.
  boost::shared_ptr<QXTrack> track;
  {
    const auto seq = QXSequence::Create(Rational(0), nullptr, nullptr);
    track = seq->CreateNewTrack("0");
  }
  EXPECT_FALSE(track->GetOwner());
  // This add reports the failure by returning an empty pointer. The file and look adds below have
  // no result to check, so the entry count is what shows that they did nothing.
  EXPECT_FALSE(track->AddClipFromQXClip(AnyClip(), Info(0, 0, 1).get(), Props(), 1, false));
  track->AddClipFromFilePath(File(u"/m/a.mov"), Info(0, 0, 1).get(), 2, false);
  track->AddClipForAnimation2(Info(0, 0, 1).get(), Prepared(), Props(), false);
  EXPECT_EQ(0u, track->GetClipEntryCount());
}

TEST(Track, HostEditsDuringReads) {
  // A reader walks the tracks and the description while the host adds.
  const auto seq = QXSequence::Create(Rational(0), nullptr, nullptr);
  const auto track = seq->CreateNewTrack("0");
  // Atomic because the main thread writes it while the reader polls it; a plain bool would be a
  // data race.
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      for (const auto& t : seq->GetTracks())
        for (const auto& e : t->GetClipEntries()) ASSERT_TRUE(e.second);
      QXSourceInfo info;
      seq->GetSourceInfo(info);
      (void)seq->GetDuration();
      (void)seq->GetWidth();
    }
  });
  // Clip i starts at i seconds, so the 300 keys differ and nothing is replaced. The last clip is
  // 299 pixels wide and ends at 299 + 1 = 300 s, which gives the final figures checked below.
  for (int i = 0; i < 300; ++i) {
    track->AddClipFromQXClip(TestClip::Make(i, i, true, true, kTPS / 30, kTPS / 48000), Info(i, 0, 1).get(), Props(), 1,
                             false);
    // Adds a track at i = 0, 50 and so on up to 250, so the list of tracks also changes under the
    // reader and not just the entries of one track.
    if (i % 50 == 0) seq->CreateNewTrack("more");
  }
  // The flag must be set before the join, since the reader's loop has no other regular end. The
  // totals are checked after the join, when both threads have finished.
  done = true;
  reader.join();
  EXPECT_EQ(300u, track->GetClipEntryCount());
  EXPECT_EQ(Rational(300), seq->GetDuration());
  EXPECT_EQ(299, seq->GetWidth());
}

}  // namespace
