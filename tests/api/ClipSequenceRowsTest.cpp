// The rows of clips and sequences beyond opening: sequences built from
// tracks and clips, the single-frame, metadata, cancel and pixel-property
// rows on both kinds, the transition row, and what every row does with a
// missing parameter or a handle it does not know. A close lets the last
// reference go on the sequence executor, so that a host closing from inside
// a callback never waits for that executor.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>

#include "SessionTestSupport.h"
#include "api/VistaroDispatchRows.h"
#include "media/QXClip.h"
#include "model/ClipEntry.h"
#include "model/QXSequence.h"
#include "model/QXTrack.h"
#include "tovcore/Threads.h"
#include "tovmediatypes/DisplayPixelFormats.h"

namespace {

using corvane::testcontrol::SourceSpec;
using Vistarix::VistaroFunctionImpl;

uintptr_t Row(uint32_t sel, void* obj, void* p1 = nullptr, void* p2 = nullptr, Recorder* rec = nullptr) {
  return VistaroFunctionImpl(sel, obj, p1, p2, rec ? &Recorder::Proc : nullptr, rec);
}
void* AsHandle(uintptr_t v) { return reinterpret_cast<void*>(v); }
void* Length(intptr_t v) { return reinterpret_cast<void*>(uintptr_t(v)); }
void Drain() { Vistarix::QXBaseSequence::GetSequenceExecutor()->WaitForAll(); }

template <class T>
T* OwnerOf(void* handle) {
  return static_cast<T*>(static_cast<Vistarix::QXBaseSequence*>(static_cast<BindingHeader*>(handle)->owner));
}

class ClipSequenceRows : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    Vistarix::InstallSequenceResolvers();
    Script().mediaLink = corvane::MediaLinkKind::kScripted;
    SourceSpec movie;
    movie.width = 64;
    movie.height = 48;
    movie.xmp = "<x/>";
    movie.nativeFormats = {tovmediatypes::kPixelFormat_BGRA_4444_8u, tovmediatypes::kPixelFormat_VUYA_4444_8u};
    Script().sources[u"/media/movie.mov"] = movie;
    Start(&mInfo, &mSession);
    Settle();
  }
  void TearDown() override {
    Release();
    SessionFixture::TearDown();
  }
  void* OpenClip(const std::u16string& path) {
    void* clip = AsHandle(Call(kQXOpenClip, const_cast<char16_t*>(path.c_str()), nullptr, &mOpen));
    EXPECT_TRUE(mOpen.WaitFor(++mOpened));
    Settle();
    Drain();
    return clip;
  }
  Recorder mSession, mOpen;
  size_t mOpened = 0;
};

TEST_F(ClipSequenceRows, SequencesAreBuiltFromTracksAndTheSoundOfClips) {
  // kQXNewSequence: a null duration is 0/1; a duration without a scale is refused.
  void* empty = AsHandle(Call(kQXNewSequence));
  ASSERT_TRUE(empty);
  EXPECT_EQ(OwnerOf<Vistarix::QXSequence>(empty)->GetDuration(), boost::rational<long long>(0, 1));
  _QXTime64 duration{7, 2};
  void* sequence = AsHandle(Call(kQXNewSequence, &duration));
  EXPECT_EQ(OwnerOf<Vistarix::QXSequence>(sequence)->GetDuration(), boost::rational<long long>(7, 2));
  _QXTime64 unscaled{7, 0};
  EXPECT_EQ(Call(kQXNewSequence, &unscaled), 0u);

  // Two tracks, two handles, both named "0".
  void* first = AsHandle(Row(kQXNewSequenceTrack, sequence));
  void* second = AsHandle(Row(kQXNewSequenceTrack, sequence));
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_NE(first, second);
  const auto tracks = OwnerOf<Vistarix::QXSequence>(sequence)->GetTracks();
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0]->GetName(), "0");
  EXPECT_EQ(tracks[1]->GetName(), "0");
  EXPECT_EQ(tracks[0]->GetBindingHeader(), first);

  // kQXAddClip: the clip's sound only (kind 1), with the default layer
  // properties of a 0 x 0 layer.
  void* clip = OpenClip(u"/media/movie.mov");
  QXTrackClipInfo info;
  std::memset(&info, 0, sizeof info);
  info.startTime = info.inTime = _QXTime64{0, 1};
  info.outTime = _QXTime64{2, 1};
  EXPECT_EQ(Row(kQXAddClip, first, clip, &info), 0u);
  ASSERT_EQ(tracks[0]->GetClipEntryCount(), 1u);
  const auto entry = tracks[0]->GetClipEntries().begin()->second;
  EXPECT_EQ(entry->mKind, uint32_t(Vistarix::kQXClipEntryAudio));
  EXPECT_EQ(entry->mClip.get(), OwnerOf<Vistarix::QXBaseSequence>(clip));
  EXPECT_EQ(entry->mInitialProperties.Property(Vistarix::kQXWidth), 0.0f);

  // Refused: a record with more keyframes than it holds, one with a zero
  // scale, no record, a sequence in place of the clip, an unknown track.
  struct Refused {
    const char* what;
    void* track;
    void* clip;
    bool record;
    int32_t keyframes;
    int64_t outScale;
  } refused[] = {
      {"129 keyframes", second, clip, true, 129, 1}, {"a zero scale", second, clip, true, 0, 0},
      {"no record", second, clip, false, 0, 1},      {"a sequence for the clip", second, empty, true, 0, 1},
      {"an unknown track", &info, clip, true, 0, 1},
  };
  for (const Refused& r : refused) {
    QXTrackClipInfo bad = info;
    bad.keyframeCount = r.keyframes;
    bad.outTime.denominator = r.outScale;
    EXPECT_EQ(Row(kQXAddClip, r.track, r.clip, r.record ? &bad : nullptr), 0u) << r.what;
    EXPECT_EQ(tracks[1]->GetClipEntryCount(), 0u) << r.what;
  }

  // A track whose sequence has gone is refused too.
  EXPECT_EQ(Row(kQXFreeSequence, sequence), 0u);
  Drain();
  EXPECT_EQ(Row(kQXAddClip, first, clip, &info), 0u);
  EXPECT_EQ(Row(kQXFreeSequence, empty), 0u);
  EXPECT_EQ(Row(kQXCloseClip, clip), 0u);
}

TEST_F(ClipSequenceRows, FrameMetadataCancelAndPixelRowsOnClipsAndSequences) {
  void* clip = OpenClip(u"/media/movie.mov");
  void* sequence = AsHandle(Call(kQXNewSequence));

  // kQXGetXMP: the clip asks its source, the sequence answers at once.
  Recorder xmp;
  _QXGUID id{};
  EXPECT_EQ(Row(kQXGetXMP, clip, &id, nullptr, &xmp), 0u);
  ASSERT_TRUE(xmp.WaitFor(1));
  EXPECT_EQ(xmp.Notes()[0].Text(), "<x/>");
  EXPECT_EQ(0, std::memcmp(&xmp.Notes()[0].guid, &id, sizeof id));
  Recorder sequenceXmp;
  EXPECT_EQ(Row(kQXGetXMP, sequence, nullptr, nullptr, &sequenceXmp), 0u);
  EXPECT_EQ(sequenceXmp.Notes().size(), 1u);

  // kQXGetClipFrameData and kQXRenderVideo.
  _QXGetFrameOptions options;
  std::memset(&options, 0, sizeof options);
  options.time = _QXTime64{1, 1};
  options.width = 32;
  options.height = 24;
  options.pixelSelector = 1;
  Recorder frame;
  EXPECT_EQ(Row(kQXGetClipFrameData, clip, &options, &id, &frame), 0u);
  ASSERT_TRUE(frame.WaitFor(1));
  EXPECT_EQ(frame.Notes()[0].status, uint32_t(kQXSuccess));
  EXPECT_EQ(frame.Notes()[0].size, 56u);
  QXVideoRenderRequestInfo request;
  std::memset(&request, 0, sizeof request);
  request.request = _QXGUID{1, 2, 3, {4}};
  request.time = _QXTime64{1, 1};
  request.options.width = 32;
  request.options.height = 24;
  request.options.downsampleX = request.options.downsampleY = 1;
  Recorder video;
  EXPECT_EQ(Row(kQXRenderVideo, clip, &request, nullptr, &video), 0u);
  ASSERT_TRUE(video.WaitFor(1));
  EXPECT_EQ(video.Notes()[0].status, uint32_t(kQXSuccess));
  EXPECT_EQ(video.Notes()[0].sender, uint32_t(kQXSenderVideoFrame));
  EXPECT_EQ(Row(kQXFreeVideoFrame, video.Notes()[0].binding.owner), 0u);

  // kQXCancelClipOperation (what the C layer sends for a cancel) stops a
  // render under way and forgets its answer; kQXCancelVideoRender does too.
  for (uint32_t sel : {uint32_t(kQXCancelClipOperation), uint32_t(kQXCancelVideoRender)}) {
    SCOPED_TRACE(sel);
    corvane::testcontrol::SourceGate().Close();
    Recorder cancelled;
    request.request.data1++;
    EXPECT_EQ(Row(kQXRenderVideo, clip, &request, nullptr, &cancelled), 0u);
    const int cancels = corvane::testcontrol::GetCounters().cancelRequests;
    EXPECT_EQ(Row(sel, clip, &request.request), 0u);
    EXPECT_EQ(corvane::testcontrol::GetCounters().cancelRequests, cancels + 1);
    corvane::testcontrol::SourceGate().Open();
    Settle();
    Drain();
    EXPECT_TRUE(cancelled.Notes().empty());
  }

  // kQXGetClipPixelProperties: the count without a record, at most the
  // capacity with one, none for a negative capacity; the sequence's one.
  QXPixelProperties props[4];
  EXPECT_EQ(Row(kQXGetClipPixelProperties, clip, nullptr, Length(0)), 2u);
  EXPECT_EQ(Row(kQXGetClipPixelProperties, clip, props, Length(4)), 2u);
  EXPECT_EQ(Row(kQXGetClipPixelProperties, clip, props, Length(1)), 1u);
  EXPECT_EQ(Row(kQXGetClipPixelProperties, clip, props, Length(-1)), 0u);
  EXPECT_EQ(Row(kQXGetClipPixelProperties, clip, props, Length(0x80000000ll)), 0u);
  EXPECT_EQ(Row(kQXGetClipPixelProperties, sequence, props, Length(4)), 1u);

  // kQXFitClipToRect: 64 x 48 into a wide rectangle.
  QXRect rect{0, 0, 200, 48};
  EXPECT_EQ(Row(kQXFitClipToRect, clip, &rect), 0u);
  EXPECT_EQ(rect.right - rect.left, 64);
  EXPECT_EQ(rect.left, 68);

  // Missing parameters answer 0 and nothing else.
  Recorder nothing;
  for (uint32_t sel : {kQXGetClipFrameData, kQXRenderVideo, kQXCancelVideoRender, kQXCancelClipOperation,
                       kQXFitClipToRect, kQXSetClipOutputOptions, kQXTamusyncTransitions})
    EXPECT_EQ(Row(sel, clip, nullptr, nullptr, &nothing), 0u) << sel;
  EXPECT_EQ(Call(kQXOpenClip, nullptr, nullptr, &nothing), 0u);
  Settle();
  Drain();
  EXPECT_TRUE(nothing.Notes().empty());

  // A handle the rows do not know, or of the wrong kind.
  BindingHeader foreign{nullptr, nullptr};
  const QXTransitionParams params{"medium", nullptr, 0};
  for (void* stale : {static_cast<void*>(&foreign), sequence}) {
    EXPECT_EQ(Row(kQXTamusyncTransitions, stale, &id, const_cast<QXTransitionParams*>(&params), &nothing), 0u);
  }
  EXPECT_EQ(Row(kQXCloseClip, &foreign), 0u);
  EXPECT_EQ(Row(kQXGetXMP, &foreign, nullptr, nullptr, &nothing), 0u);
  EXPECT_TRUE(nothing.Notes().empty());
  EXPECT_EQ(Row(kQXCloseClip, clip), 0u);
  EXPECT_EQ(Row(kQXCloseClip, clip), 0u);  // a second close does nothing
  EXPECT_EQ(Row(kQXFreeSequence, sequence), 0u);
}

TEST_F(ClipSequenceRows, TheTransitionRowReachesTheClip) {
  SourceSpec song;
  song.hasVideo = false;
  song.duration = boost::rational<long long>(4, 1);
  Script().sources[u"/media/song.wav"] = song;
  void* clip = OpenClip(u"/media/song.wav");
  std::vector<float> values{1.0f, 2.0f};
  const QXTransitionParams params{"medium", values.data(), int32_t(values.size())};
  Recorder rec;
  _QXGUID id{};
  EXPECT_EQ(Row(kQXTamusyncTransitions, clip, &id, const_cast<QXTransitionParams*>(&params), &rec), 0u);
  ASSERT_TRUE(rec.WaitFor(1));
  EXPECT_EQ(rec.Notes()[0].status, uint32_t(kQXTransitions));
  EXPECT_EQ(0, std::memcmp(&rec.Notes()[0].guid, &id, sizeof id));
  EXPECT_EQ(rec.Notes()[0].binding.owner, static_cast<BindingHeader*>(clip)->owner);
  EXPECT_EQ(Row(kQXCloseClip, clip), 0u);
}

TEST_F(ClipSequenceRows, ACloseNeverWaitsForTheSequenceExecutor) {
  void* sequence = AsHandle(Call(kQXNewSequence));
  boost::weak_ptr<Vistarix::QXSequence> watch = OwnerOf<Vistarix::QXSequence>(sequence)->weak_from_this();
  // A task of the sequence executor waits for another thread, on which the
  // host closes the sequence that only the registry holds. Destroyed on the
  // closing thread, the sequence would wait for that task, which waits for
  // the close: neither would ever end.
  const auto other = tovcore::threads::CreateAsyncThreadedExecutor("host callback thread", 1, 3);
  std::promise<void> closed;
  std::shared_future<void> closedFuture = closed.get_future().share();
  std::promise<bool> sequenceTask;
  Vistarix::QXBaseSequence::CallOnExecutorAsync([closedFuture, &sequenceTask] {
    sequenceTask.set_value(closedFuture.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
  });
  other->Post([sequence, &closed] {
    Row(kQXFreeSequence, sequence);
    closed.set_value();
  });
  auto waited = sequenceTask.get_future();
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(waited.get());
  Drain();
  EXPECT_TRUE(watch.expired());

  // Something else (a player) still holds the object: it lives on after the
  // close, and goes when that holder lets it go.
  void* held = AsHandle(Call(kQXNewSequence));
  boost::shared_ptr<Vistarix::QXSequence> player = OwnerOf<Vistarix::QXSequence>(held)->shared_from_this();
  boost::weak_ptr<Vistarix::QXSequence> heldWatch = player;
  EXPECT_EQ(Row(kQXCloseClip, held), 0u);
  Drain();
  EXPECT_FALSE(heldWatch.expired());
  player.reset();
  EXPECT_TRUE(heldWatch.expired());
}

}  // namespace
