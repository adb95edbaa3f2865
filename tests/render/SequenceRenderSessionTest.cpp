// Sequence and track render sessions: fan-out of all-tracks requests and
// its statuses, requests nothing serves, audio parts of several clips,
// still frames, waits for renderers, cancels with late answers.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <map>
#include <set>

#include "base/KroffTypes.h"
#include "model/QXStillFrame.h"
#include "render/ClipMixer.h"
#include "render/SequenceRenderSession.h"
#include "render/SessionTestSupport.h"
#include "render/TrackRenderSession.h"

using namespace Vistarix;
using namespace rendertest;

namespace {

using Status = std::vector<QXStatusEnum>;

// Value-initialises the description, then fills in the pixel format, the bounds and a 1:1 pixel
// aspect. Width and height alone vary, so a test picks just the size of its still.
boost::shared_ptr<QXStillFrame> Still(int w, int h) {
  QXVideoFrameInfo info{};
  info.pixelProperties = ConvertPixelProperties(tovmediatypes::kPixelFormat_BGRA_4444_8u.properties);
  info.bounds = QXRect{0, 0, w, h};
  info.pixelAspectNumerator = info.pixelAspectDenominator = 1;
  return QXStillFrame::Create(info);
}

class SessionTest : public SessionFixture {
 protected:
  // The session reports its own readiness through the lambda, which holds the raw statuses
  // pointer. The vector must therefore outlive the session's status reports; with null they are
  // dropped. Tests add their tracks to mSequence before calling this.
  boost::shared_ptr<VideoSequenceRenderSession> Video(const boost::shared_ptr<TestRenderOptions>& options,
                                                      Status* statuses = nullptr) {
    return VideoSequenceRenderSession::Create(
        [statuses](QXStatusEnum s) {
          if (statuses) statuses->push_back(s);
        },
        mSequence, options);
  }
  // Works as Video does, including the lifetime rule for statuses, but also hands over the request
  // size that the options report. Here too the session is built from whatever mSequence points to
  // at the time of the call.
  boost::shared_ptr<AudioSequenceRenderSession> Audio(const boost::shared_ptr<TestRenderOptions>& options,
                                                      Status* statuses = nullptr) {
    return AudioSequenceRenderSession::Create(
        [statuses](QXStatusEnum s) {
          if (statuses) statuses->push_back(s);
        },
        mSequence, options, true, options->GetDataRequestSize());
  }
  // Every video entry gets a manual preview and full renderer, kept by layer.
  boost::shared_ptr<TestRenderOptions> ManualVideoOptions() {
    auto options = boost::make_shared<TestRenderOptions>(false);
    // Runs for each clip renderer the options create and writes into the fixture through this, so
    // the fixture has to outlive the options.
    options->mOnCreate = [this](TestClipRenderer& r, ClipEntry& e) {
      const auto v = boost::make_shared<ManualVideoRenderer>();
      // The entry name is the key, so each clip in a test needs its own name: a second entry of
      // the same name would replace the first renderer here, and the test could no longer answer
      // the first one's renders.
      mVideo[e.mInitialProperties.mName] = v;
      // The first argument is the full renderer and the second the preview. With one object in
      // both places a test can answer a render without knowing which of the two the session asked.
      r.SetVideo(v, v);
    };
    return options;
  }
  // Filled by the mOnCreate hook above. Tests index it with operator[], which inserts a null
  // pointer for an unknown name, so it is used after the request that needs the clip, and with the
  // exact entry name.
  std::map<std::string, boost::shared_ptr<ManualVideoRenderer>> mVideo;
};

}  // namespace

// One session serves all four rows, so a row also shows that the request before it left nothing
// behind. Three manual renderers let the test choose the order in which the tracks finish, which
// decides who gets the final status.
TEST_F(SessionTest, FanOutReportsTracksAsTheyFinish) {
  for (const char* name : {"t0", "t1", "t2"}) Add(Track(name), ClipRecord(0, 0, 2000), kQXClipEntryVideo, name);
  const auto session = Video(ManualVideoOptions());

  struct Row {
    const char* what;
    std::vector<const char*> order;  // the tracks' renders answered in this order
    std::set<std::string> failing;   // answered with a failure
    // Layer name and status of each callback, in the order of arrival. Every track but the last to
    // finish reports kQXRenderTrackDone if it has data; the last one carries kQXRenderDone even
    // without data, since the caller needs one final status.
    std::vector<std::pair<std::string, QXRenderStatus>> expected;
    bool lastHasData;
    bool mediaFailed;  // the final record says a track's render failed, whichever track came last
  } rows[] = {
      {"in track order",
       {"t0", "t1", "t2"},
       {},
       {{"t0", kQXRenderTrackDone}, {"t1", kQXRenderTrackDone}, {"t2", kQXRenderDone}},
       true,
       false},
      {"in reverse",
       {"t2", "t1", "t0"},
       {},
       {{"t2", kQXRenderTrackDone}, {"t1", kQXRenderTrackDone}, {"t0", kQXRenderDone}},
       true,
       false},
      {"a track without data is not reported",
       {"t0", "t1", "t2"},
       {"t1"},
       {{"t0", kQXRenderTrackDone}, {"t2", kQXRenderDone}},
       true,
       true},
      {"the last track is reported without data",
       {"t0", "t2", "t1"},
       {"t1"},
       {{"t0", kQXRenderTrackDone}, {"t2", kQXRenderTrackDone}, {"t1", kQXRenderDone}},
       false,
       true},
  };
  for (const Row& r : rows) {
    Calls calls;
    int context = 0;
    RenderSpanRequest request = VideoFrame(3);
    request.mCallback = calls.Callback();
    // The address of a local serves as a unique context value; the test compares the pointer and
    // does not read through it.
    request.mContext = &context;
    session->RequestSpanData(request);
    // Nothing has been answered yet, so the request must still be registered. It leaves the
    // registry when its last track finishes, which is checked at the end of the row.
    EXPECT_EQ(1u, session->GetRegisteredRequestCount()) << r.what;
    // Zero answers a render with success and 1 with a failure. In the third row t0 reports, t1
    // fails silently and t2 ends the request, so two callbacks come from three answers, and t2's
    // record carries t1's failure in mMediaFailed.
    for (const char* t : r.order) ASSERT_TRUE(mVideo[t]->renders.AnswerNext(r.failing.count(t) ? 1 : 0)) << r.what;
    ASSERT_TRUE(calls.WaitFor(r.expected.size())) << r.what;
    // WaitFor is satisfied once enough calls are in. Counting again after Settle is what would
    // expose a surplus callback, for example one for the failed track.
    Settle();
    const std::vector<Call> got = calls.Get();
    ASSERT_EQ(r.expected.size(), got.size()) << r.what;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(r.expected[i].first, got[i].record.mLayerProperties.mName) << r.what << " call " << i;
      EXPECT_EQ(r.expected[i].second, got[i].status) << r.what << " call " << i;
      EXPECT_EQ(request.mGuid, got[i].record.mGuid) << r.what << ": the caller's GUID";
      EXPECT_EQ(&context, got[i].record.mContext) << r.what << ": the caller's context";
    }
    EXPECT_EQ(r.lastHasData, got.back().record.mHasData) << r.what;
    EXPECT_EQ(r.mediaFailed, got.back().record.mMediaFailed) << r.what;
    // The two negations turn the frame pointer into a bool: the final record holds a frame exactly
    // when it says it has data.
    EXPECT_EQ(!r.lastHasData, !got.back().record.mLayerProperties.mBinaryData) << r.what;
    EXPECT_EQ(0u, session->GetRegisteredRequestCount()) << r.what;
  }
}

// With no track there is no renderer to wait for, so both sessions report success during Create. A
// request still needs its final callback, or a caller waiting for kQXRenderDone would hang.
TEST_F(SessionTest, ASequenceWithoutTracksIsReadyAndCompletesAtOnce) {
  Status videoStatus, audioStatus;
  const auto video = Video(ManualVideoOptions(), &videoStatus);
  const auto audio = Audio(boost::make_shared<TestRenderOptions>(true), &audioStatus);
  EXPECT_EQ(Status{kQXSuccess}, videoStatus);
  EXPECT_EQ(Status{kQXSuccess}, audioStatus);
  // The casts give both list elements the same base pointer type, without which the braced list
  // has no single element type to loop over.
  for (SequenceRenderSession* session :
       {static_cast<SequenceRenderSession*>(video.get()), static_cast<SequenceRenderSession*>(audio.get())}) {
    Calls calls;
    RenderSpanRequest request = VideoFrame(0);
    request.mCallback = calls.Callback();
    session->RequestSpanData(request);
    // Counted without any wait: the callback has to run inside RequestSpanData.
    ASSERT_EQ(1u, calls.Count());
    EXPECT_EQ(kQXRenderDone, calls.Get()[0].status);
    EXPECT_FALSE(calls.Get()[0].record.mHasData);
    EXPECT_FALSE(request.mHasData) << "the caller's own record";
    EXPECT_EQ(0u, session->GetRegisteredRequestCount());
  }
}

// The sequence does have a track here, so it is the index alone that leaves these requests
// unserved. They still end with one kQXRenderDone, marked as having no data.
TEST_F(SessionTest, RequestsNothingServesCompleteAtOnceWithoutData) {
  const auto t0 = Track("t0");
  Add(t0, ClipRecord(0, 0, 1000), kQXClipEntryVideo, "t0.a");
  const auto session = Video(ManualVideoOptions());
  struct Row {
    const char* what;
    int track;
  } rows[] = {
      {"a track index out of range", 7},
      {"the default track index", -1},
  };
  for (const Row& r : rows) {
    Calls calls;
    RenderSpanRequest request = VideoFrame(0);
    // With mAllTracks off, -1 counts as an index that matches no track. It does not widen the
    // request to all tracks, unlike the -1 given to CancelTrackTasks.
    request.mAllTracks = false;
    request.mTrackIndex = r.track;
    request.mCallback = calls.Callback();
    session->RequestSpanData(request);
    ASSERT_EQ(1u, calls.Count()) << r.what << ": completes before RequestSpanData returns";
    EXPECT_EQ(kQXRenderDone, calls.Get()[0].status) << r.what;
    EXPECT_FALSE(calls.Get()[0].record.mHasData) << r.what;
  }
  EXPECT_EQ(0u, session->GetRegisteredRequestCount());
}

// A video track with no clip over the span still sets its layer, at once
// and without rendering a frame: as its last clip left it, or as its first
// clip begins. The display keeps whatever a layer was last given, so a
// layer left without an update would show what an earlier render of a
// later time put there.
TEST_F(SessionTest, AVideoTrackBetweenItsClipsHoldsItsLayerAsItsNearestClipLeavesIt) {
  // t0: clips at [0, 1 s), its opacity from 0.2 to 0.6, and [2 s, 3 s) at
  // 0.9; t1: a clip at [2 s, 3 s) at 0.3; t2: a clip at [0, 1 s).
  const auto t0 = Track("t0"), t1 = Track("t1"), t2 = Track("t2");
  Add(t0, ClipRecord(0, 0, 1000).Key(kQXKeyframeOpacity, 0, 0.2f).Key(kQXKeyframeOpacity, 1000, 0.6f),
      kQXClipEntryVideo, "t0.a");
  // ClipRecord takes the clip's origin in the sequence, then its start and end in its own time, in
  // milliseconds. Origin plus start gives the position: 2000 + 0 to 2000 + 1000 covers 2 s to 3 s.
  // Keyframe times are in the clip's own time.
  Add(t0, ClipRecord(2000, 0, 1000).Key(kQXKeyframeOpacity, 0, 0.9f), kQXClipEntryVideo, "t0.b");
  Add(t1, ClipRecord(2000, 0, 1000).Key(kQXKeyframeOpacity, 0, 0.3f), kQXClipEntryVideo, "t1.a");
  Add(t2, ClipRecord(0, 0, 1000), kQXClipEntryVideo, "t2.a");
  const auto session = Video(ManualVideoOptions());

  struct Row {
    const char* what;
    // Frames are 1/30 s long, so frame 45 is at 1.5 s and frame 150 at 5 s.
    int64_t frame;
    // At 1.5 s t0 keeps the 0.6 that its first clip ended with, while t1 already shows the 0.3 its
    // clip will begin with. At 5 s t0 has moved on to the 0.9 of its second clip. t2 has no
    // opacity keys, so just its callback is checked.
    float t0, t1;  // the opacities expected
  } rows[] = {
      {"at 1.5 s, between t0's clips and before t1's", 45, 0.6f, 0.3f},
      {"at 5 s, after every clip", 150, 0.9f, 0.3f},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Calls calls;
    RenderSpanRequest request = VideoFrame(r.frame);
    request.mCallback = calls.Callback();
    session->RequestSpanData(request);
    // No renderer is answered in this loop, so three calls at this point mean that no track waited
    // for a frame.
    ASSERT_EQ(3u, calls.Count()) << "every track completes before RequestSpanData returns";
    EXPECT_EQ(kQXRenderDone, calls.Get().back().status);
    std::map<std::string, float> opacity;
    for (const auto& call : calls.Get()) {
      // Having data and having a frame are separate: a held layer delivers its properties with
      // mHasData set while mBinaryData stays empty.
      EXPECT_TRUE(call.record.mHasData) << call.record.mLayerProperties.mName;
      EXPECT_FALSE(call.record.mLayerProperties.mBinaryData) << call.record.mLayerProperties.mName << ": no frame";
      opacity[call.record.mLayerProperties.mName] = call.record.mLayerProperties.Property(kQXOpacity);
    }
    // Three callbacks with three different names: no track reported twice in place of another.
    ASSERT_EQ(3u, opacity.size());
    EXPECT_NEAR(r.t0, opacity["t0"], 0.01f);
    EXPECT_NEAR(r.t1, opacity["t1"], 0.01f);
  }
  EXPECT_EQ(0u, mVideo["t0.a"]->renders.PendingCount() + mVideo["t0.b"]->renders.PendingCount() +
                    mVideo["t1.a"]->renders.PendingCount() + mVideo["t2.a"]->renders.PendingCount())
      << "no frame is rendered for a track without a clip over the span";
  EXPECT_EQ(0u, session->GetRegisteredRequestCount());

  // At 2.5 s t0 renders its second clip's frame; t2 holds its layer at once.
  Calls calls;
  // Frame 75 is at 2.5 s, inside t0.b and t1.a, whereas t2's one clip ended at 1 s. The request
  // thus mixes two rendered tracks with a held one.
  RenderSpanRequest request = VideoFrame(75);
  request.mCallback = calls.Callback();
  session->RequestSpanData(request);
  EXPECT_EQ(0u, mVideo["t2.a"]->renders.PendingCount() + mVideo["t0.a"]->renders.PendingCount());
  // Two answers have to yield three callbacks, the third being t2's held layer. The final status
  // must wait for the rendered tracks although t2 was finished first.
  ASSERT_TRUE(mVideo["t0.b"]->renders.AnswerNext());
  ASSERT_TRUE(mVideo["t1.a"]->renders.AnswerNext());
  ASSERT_TRUE(calls.WaitFor(3));
  Settle();
  ASSERT_EQ(3u, calls.Count());
  EXPECT_EQ(kQXRenderDone, calls.Get().back().status);
}

TEST_F(SessionTest, AnAudioSpanAcrossTwoClipsFillsEachClipsOwnRange) {
  const corvane::SourcePtr source = ScriptedSource(u"/music.wav", false, true);
  ASSERT_TRUE(source);
  // a: [0, 1 s) of its own time at 0 s; b: from 0.5 s of its own time, at
  // 1 s of the sequence (origin 0.5 s).
  const auto music = Track("music");
  Add(music, ClipRecord(0, 0, 1000), kQXClipEntryAudio, "a");
  // Origin 500 plus start 500 puts b at 1000 ms of the sequence, right where a ends, and origin
  // 500 plus end 1500 ends it at 2000 ms. Its own time runs 500 ms behind the sequence.
  Add(music, ClipRecord(500, 500, 1500), kQXClipEntryAudio, "b");
  auto options = boost::make_shared<TestRenderOptions>(true);
  options->mOnCreate = [&](TestClipRenderer& r, ClipEntry&) { r.SetAudio(GetAudioRenderer(source, 48000, 2, 32768)); };
  const auto session = Audio(options);

  // At 48 kHz the clips meet at sample 48000, so this span takes 8000 samples from each. The 64
  // spare samples lie past the requested end and keep their fill value of -7 unless a part writes
  // too far.
  const int64_t start = 40000, end = 56000, spare = 64;
  Planar buffers(2, end - start + spare, -7.0f);
  Calls calls;
  RenderSpanRequest request;
  // The request is for this one track; mAllTracks is left as it is by default.
  request.mTrackIndex = 0;
  request.mStartSample = start;
  request.mEndSample = end;
  request.mBuffers = buffers.get();
  request.mGuid = Guid::CreateUnique();
  request.mCallback = calls.Callback();
  session->RequestSpanData(request);
  ASSERT_TRUE(calls.WaitFor(1));
  Settle();
  // The span is split into two parts with a render each, yet the caller gets a single callback,
  // after both parts have been copied.
  ASSERT_EQ(1u, calls.Count());
  EXPECT_EQ(kQXRenderDone, calls.Get()[0].status);
  EXPECT_TRUE(calls.Get()[0].record.mHasData);
  EXPECT_EQ("music", calls.Get()[0].record.mLayerProperties.mName);
  for (int c = 0; c < 2; ++c)
    for (int64_t i = 0; i < end - start + spare; ++i) {
      // Clip time in samples: a's is the time line's; b's starts 24000 later.
      const int64_t p = start + i;
      // At p = 47999 the sample is a's own 47999; at p = 48000 it is b's own 24000, half a second
      // into its source. From p = 56000 on the fill value must remain. A part copied to the wrong
      // offset would break the match at the seam.
      const float expected = p >= end ? -7.0f
                             : p < 48000
                                 ? corvane::testcontrol::ScriptedToneSample(uint64_t(p), uint32_t(c), 48000)
                                 : corvane::testcontrol::ScriptedToneSample(uint64_t(p - 24000), uint32_t(c), 48000);
      // Compared exactly: the samples have to arrive unaltered, with no gain or rounding on the
      // way.
      ASSERT_EQ(expected, buffers.data[size_t(c)][size_t(i)]) << "channel " << c << " sample " << p;
    }
}

// The request asks for 1000 samples but the renderer's block holds 100. The request must end with
// what it got, and must not write past the block's content.
TEST_F(SessionTest, AShortAudioBlockFillsOnlyWhatItHolds) {
  Add(Track("music"), ClipRecord(0, 0, 2000), kQXClipEntryAudio, "a");
  const auto renderer = boost::make_shared<ManualAudioRenderer>(2, 100);  // blocks of 100 frames
  auto options = boost::make_shared<TestRenderOptions>(true);
  options->mOnCreate = [&](TestClipRenderer& r, ClipEntry&) { r.SetAudio(renderer); };
  const auto session = Audio(options);

  Planar buffers(2, 1000, -7.0f);
  Calls calls;
  RenderSpanRequest request;
  request.mTrackIndex = 0;
  request.mStartSample = 48000;
  request.mEndSample = 49000;
  request.mBuffers = buffers.get();
  request.mCallback = calls.Callback();
  session->RequestSpanData(request);
  // One render is asked for the whole span, and its time is counted from the clip's origin in
  // seconds, not in samples.
  ASSERT_EQ(1u, renderer->renders.Times().size());
  EXPECT_EQ(corvane::RationalTime(1), renderer->renders.Times()[0]) << "48000 samples after the origin is 1 s";
  ASSERT_TRUE(renderer->renders.AnswerNext());
  // The manual renderer answers on this thread, so the callback has already run when AnswerNext
  // returns. A short block still counts as data.
  ASSERT_EQ(1u, calls.Count());
  EXPECT_TRUE(calls.Get()[0].record.mHasData);
  // Samples 0 to 99 hold the renderer's values for positions 48000 to 48099. From sample 100 on
  // the buffer keeps the caller's own content and is not filled with silence.
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < 1000; ++i)
      ASSERT_EQ(i < 100 ? AudioValue(48000 + i, c) : -7.0f, buffers.data[size_t(c)][size_t(i)]) << c << " " << i;
}

TEST_F(SessionTest, AStillFrameCompletesInsideTheRequest) {
  ClipRecord photo(0, 0, 2000);
  // Opacity rises from 0 to 1 over the first second, so the request at 0.5 s must read 0.5. A
  // value taken from the end of the frame's span would be higher.
  photo.Key(kQXKeyframeOpacity, 0, 0.0f).Key(kQXKeyframeOpacity, 1000, 1.0f);
  Add(Track("photo"), photo, kQXClipEntryVideo, "p");
  const boost::shared_ptr<QXStillFrame> still = Still(8, 4);
  auto options = boost::make_shared<TestRenderOptions>(false);
  options->mOnCreate = [&](TestClipRenderer& r, ClipEntry&) { r.SetStill(still); };
  const auto session = Video(options);
  // Both modes must behave alike, because a still is at hand already and leaves nothing to wait
  // for or to skip.
  for (bool skipWait : {true, false}) {
    Calls calls;
    RenderSpanRequest request = VideoFrame(15);  // 0.5 s
    request.mSkipWait = skipWait;
    request.mCallback = calls.Callback();
    session->RequestSpanData(request);
    ASSERT_EQ(1u, calls.Count()) << "completed before RequestSpanData returned";
    const Call c = calls.Get()[0];
    // The matching thread id proves that the callback ran inside the call, rather than on another
    // thread that happened to be quick.
    EXPECT_EQ(std::this_thread::get_id(), c.thread);
    EXPECT_EQ(kQXRenderDone, c.status);
    EXPECT_TRUE(c.record.mHasData);
    // The record carries the very same still object and that object's GUID. This differs from a
    // layer without a frame, which gets a fresh GUID for each request.
    EXPECT_EQ(still, c.record.mLayerProperties.mBinaryData);
    EXPECT_EQ(still->GetGuid(), c.record.mLayerProperties.mFrameGuid);
    EXPECT_EQ("photo", c.record.mLayerProperties.mName);
    EXPECT_FLOAT_EQ(0.5f, c.record.mLayerProperties.Property(kQXOpacity)) << "evaluated at the span's start";
  }
}

TEST_F(SessionTest, VideoPartsWithoutAFrame) {
  // A: animation only; B: renderers never arrive; C: only a preview
  // renderer; D: a full renderer whose render fails.
  for (const char* name : {"A", "B", "C", "D"})
    Add(Track(name), ClipRecord(0, 0, 2000), name[0] == 'A' ? kQXClipEntryAnimationOnly : kQXClipEntryVideo, name);
  const auto preview = boost::make_shared<ManualVideoRenderer>(), failing = boost::make_shared<ManualVideoRenderer>();
  // A preview render would complete at once with a frame. When the export row for C ends without
  // data, that shows the session did not fall back to the preview.
  preview->renders.mSynchronous = true;
  auto options = boost::make_shared<TestRenderOptions>(false);
  // A and B match neither name and get no renderer. A does not need one, being animation only; B
  // stays unready for the whole test.
  options->mOnCreate = [&](TestClipRenderer& r, ClipEntry& e) {
    if (e.mInitialProperties.mName == "C") r.SetVideo(corvane::VideoRendererPtr(), preview);
    if (e.mInitialProperties.mName == "D") r.SetVideo(failing, failing);
  };
  const auto session = Video(options);
  tovcore::clock::SetTimeScale(0.001);  // the 20 s wait for a renderer takes 20 ms

  struct Row {
    const char* what;
    int track;
    // True stands for playback, which takes what is ready now; false stands for export, which
    // waits for the full renderer.
    bool skipWait;
    // True means that the layer's properties are valid, even with no frame. B shows the
    // difference: playback still updates the layer, while export reports no data once its wait has
    // run out. Neither sets mMediaFailed, which is kept for a render that was asked for and
    // failed.
    bool hasData;
    bool mediaFailed;  // the media link failed it: an export must fail rather than leave the layer out
  } rows[] = {
      {"animation only, playback", 0, true, true, false},
      {"animation only, export: nothing to wait for", 0, false, true, false},
      {"renderer not ready, playback: no wait, no frame", 1, true, true, false},
      {"renderer never ready, export: a failure", 1, false, false, false},
      {"preview only, export: no full renderer is a failure", 2, false, false, false},
      {"a failed render", 3, false, false, true},
  };
  // Collects the frame GUIDs of A's two rows; the second insert fails if the session repeats a
  // GUID.
  std::set<Guid> frameGuids;
  for (const Row& r : rows) {
    Calls calls;
    RenderSpanRequest request = VideoFrame(1);
    request.mAllTracks = false;
    request.mTrackIndex = r.track;
    request.mSkipWait = r.skipWait;
    request.mCallback = calls.Callback();
    session->RequestSpanData(request);
    // D is the one track whose render reaches a manual renderer and so needs an answer. The other
    // rows end by themselves, B's export row after its shortened wait.
    if (r.track == 3) {
      ASSERT_TRUE(failing->renders.AnswerNext(1)) << r.what;
    }
    ASSERT_TRUE(calls.WaitFor(1)) << r.what;
    const Call c = calls.Get()[0];
    EXPECT_EQ(kQXRenderDone, c.status) << r.what;
    EXPECT_EQ(r.hasData, c.record.mHasData) << r.what;
    EXPECT_EQ(r.mediaFailed, c.record.mMediaFailed) << r.what;
    EXPECT_FALSE(c.record.mLayerProperties.mBinaryData) << r.what;
    if (r.track == 0) {
      EXPECT_TRUE(frameGuids.insert(c.record.mLayerProperties.mFrameGuid).second) << "a fresh GUID";
    }
  }
}

TEST_F(SessionTest, CancelledRequestsGetNoLateAnswers) {
  // One audio track with a manual renderer.
  Add(Track("music"), ClipRecord(0, 0, 2000), kQXClipEntryAudio, "a");
  const auto renderer = boost::make_shared<ManualAudioRenderer>(2, 32768);
  auto audioOptions = boost::make_shared<TestRenderOptions>(true);
  audioOptions->mOnCreate = [&](TestClipRenderer& r, ClipEntry&) { r.SetAudio(renderer); };
  const auto audio = Audio(audioOptions);
  Planar buffers(2, 1000, -7.0f);
  Calls calls;
  RenderSpanRequest request;
  request.mTrackIndex = 0;
  request.mStartSample = 0;
  request.mEndSample = 1000;
  request.mBuffers = buffers.get();
  request.mGuid = Guid::CreateUnique();
  request.mCallback = calls.Callback();

  audio->RequestSpanData(request);
  // The task exists because the manual renderer has not answered. It is what ties the later answer
  // to the caller's buffers.
  EXPECT_EQ(1u, audio->GetTrack(0)->GetTaskCount());
  audio->CancelTrackTasks(0);
  EXPECT_EQ(0u, audio->GetTrack(0)->GetTaskCount()) << "a cancelled task is removed";
  EXPECT_EQ(1u, renderer->renders.CancelCount()) << "the part is cancelled at its renderer";
  // The manual renderer keeps a cancelled render, so it can still be answered late. The caller may
  // have reused or freed its buffers by then, so the answer must neither call back nor copy.
  ASSERT_TRUE(renderer->renders.AnswerNext());
  // Cancelling by track ends the request silently. CancelRenderRequest further down differs: it
  // delivers a kQXRenderCancelled callback.
  EXPECT_EQ(0u, calls.Count());
  EXPECT_EQ(-7.0f, buffers.data[0][0]) << "a late block is not copied";

  // Cancelling all tracks with nothing registered leaves one-track requests running.
  audio->RequestSpanData(request);
  // Here -1 means all tracks, and it works on requests that were registered as such. The audio
  // request names one track and is not registered that way, so its render goes on and fills the
  // buffers.
  audio->CancelTrackTasks(-1);
  ASSERT_TRUE(renderer->renders.AnswerNext());
  ASSERT_EQ(1u, calls.Count());
  EXPECT_EQ(AudioValue(0, 1), buffers.data[1][0]);

  // All tracks of a video session.
  mSequence = QXSequence::Create(boost::rational<long long>(10), nullptr, nullptr);
  for (const char* name : {"t0", "t1"}) Add(Track(name), ClipRecord(0, 0, 2000), kQXClipEntryVideo, name);
  const auto video = Video(ManualVideoOptions());
  Calls videoCalls;
  int context = 0;
  RenderSpanRequest frame = VideoFrame(0);
  frame.mContext = &context;
  frame.mCallback = videoCalls.Callback();
  video->RequestSpanData(frame);
  video->CancelRenderRequest(Guid::CreateUnique());  // unknown: nothing
  EXPECT_EQ(0u, videoCalls.Count());
  // The first cancel removes the request from both tracks and calls back once for the request as a
  // whole, not once per track. The second finds the GUID gone and does nothing, which keeps the
  // final status single.
  video->CancelRenderRequest(frame.mGuid);
  video->CancelRenderRequest(frame.mGuid);
  ASSERT_EQ(1u, videoCalls.Count());
  EXPECT_EQ(kQXRenderCancelled, videoCalls.Get()[0].status);
  EXPECT_EQ(frame.mGuid, videoCalls.Get()[0].record.mGuid);
  EXPECT_EQ(&context, videoCalls.Get()[0].record.mContext);
  EXPECT_EQ(0u, video->GetTrack(0)->GetTaskCount() + video->GetTrack(1)->GetTaskCount());
  EXPECT_EQ(1u, mVideo["t0"]->renders.CancelCount());
  // Both renderers still hold their renders; the answers find no task and must not add a callback
  // after the cancelled one.
  ASSERT_TRUE(mVideo["t0"]->renders.AnswerNext());
  ASSERT_TRUE(mVideo["t1"]->renders.AnswerNext());
  Settle();
  EXPECT_EQ(1u, videoCalls.Count()) << "late answers of a cancelled request";
  EXPECT_EQ(0u, video->GetRegisteredRequestCount());
}

TEST_F(SessionTest, ARendererBecomingReadyWakesEveryWaiter) {
  tovcore::clock::SetTimeScale(1000.0);  // a wait that is not woken would last for hours
  TestClipRenderer renderer(true);
  std::vector<std::future<bool>> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.push_back(std::async(std::launch::async, [&] { return renderer.WaitForRendererReady(20000); }));
  // A thread that starts late finds the renderer ready already and must return true at once, so
  // the result does not depend on this pause; it just makes it likely that all four are waiting
  // together.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let them wait (not needed for correctness)
  // One notification has to release four waiters; waking a single thread would leave three of them
  // asleep.
  renderer.NotifyRendererReady();
  for (auto& w : waiters) {
    // The scaled wait would take 20 s times 1000, over five hours, so 60 real seconds tell a woken
    // waiter from one that is still waiting.
    ASSERT_EQ(std::future_status::ready, w.wait_for(std::chrono::seconds(60))) << "a waiter was not woken";
    EXPECT_TRUE(w.get());
  }
}

// A request whose caller was interrupted before the request reached the
// track (a stop between the stream's check and its request) never waits
// for the renderer that is not ready: it ends at once, unanswered, and
// leaves no task behind. The same session still serves an uninterrupted
// request once the renderer is ready.
TEST_F(SessionTest, AnInterruptedRequestDoesNotWaitForARenderer) {
  tovcore::clock::SetTimeScale(1000.0);  // a wait would last for hours
  Add(Track("music"), ClipRecord(0, 0, 2000), kQXClipEntryAudio, "a");
  // No mOnCreate hook is set, so clip "a" has no audio renderer and an ordinary request would have
  // to wait for one.
  auto options = boost::make_shared<TestRenderOptions>(true);
  const auto session = Audio(options);
  Planar buffers(2, 1000, 0.0f);
  Calls calls;
  RenderSpanRequest request;
  request.mTrackIndex = 0;
  request.mEndSample = 1000;
  request.mBuffers = buffers.get();
  request.mCallback = calls.Callback();
  // The flag is shared with the caller, who can set it from another thread; here it is set before
  // the request starts. No callback follows, neither done nor cancelled.
  request.mInterrupted = boost::make_shared<std::atomic<bool>>(true);
  session->RequestSpanData(request);
  EXPECT_EQ(0u, calls.Count());
  EXPECT_EQ(0u, session->GetTrack(0)->GetTaskCount());

  const auto renderer = boost::make_shared<ManualAudioRenderer>(2, 1000);
  // Makes the renderer answer within the request, so that the count below needs no wait.
  renderer->renders.mSynchronous = true;
  options->Renderer("a")->SetAudio(renderer);
  // A new flag object replaces the old one, and the new GUID makes this a separate request. The
  // interrupted one must have left nothing that blocks it.
  request.mInterrupted = boost::make_shared<std::atomic<bool>>(false);
  request.mGuid = Guid::CreateUnique();
  session->RequestSpanData(request);
  ASSERT_EQ(1u, calls.Count());
  EXPECT_TRUE(calls.Get()[0].record.mHasData);
}

TEST_F(SessionTest, ManyConcurrentCompletionsAndCancels) {
  // Six video tracks rendered by the scripted link, whose answers come on
  // both link threads; two threads request frames while a third cancels.
  const corvane::SourcePtr source = ScriptedSource(u"/clip.mov", true, false);
  ASSERT_TRUE(source);
  for (int t = 0; t < 6; ++t) {
    const std::string name = "t" + std::to_string(t);
    Add(Track(name), ClipRecord(0, 0, 60000), kQXClipEntryVideo, name);
  }
  auto options = boost::make_shared<TestRenderOptions>(false);
  options->mOnCreate = [&](TestClipRenderer& r, ClipEntry&) {
    const auto v = GetVideoRenderer(source, corvane::VideoRenderOptions());
    r.SetVideo(v, v);
  };
  const auto session = Video(options);
  constexpr int kRequests = 120;
  // Guards seen: callbacks may come from the link's threads, the two requesters and the canceller
  // at the same time.
  std::mutex m;
  std::map<Guid, std::vector<QXRenderStatus>> seen;
  auto callback = [&](RenderSpanRequest& r, QXRenderStatus s) {
    std::lock_guard<std::mutex> lock(m);
    seen[r.mGuid].push_back(s);
  };
  // The GUIDs are made before the threads start and are just read afterwards, so the canceller can
  // use them without a lock.
  std::vector<Guid> guids(kRequests);
  for (Guid& g : guids) g = Guid::CreateUnique();
  std::atomic<int> issued{0};
  // One thread takes the even frames and the other the odd ones, so no request is issued twice.
  auto requester = [&](int first) {
    for (int i = first; i < kRequests; i += 2) {
      RenderSpanRequest r = VideoFrame(i);
      r.mGuid = guids[size_t(i)];
      r.mCallback = callback;
      session->RequestSpanData(r);
      ++issued;
    }
  };
  std::thread a(requester, 0), b(requester, 1);
  // Cancels every third request, 40 of the 120. The counter says how many were issued, not which,
  // so a cancel may meet its request before, during or after its renders. Each case must end in
  // exactly one final callback.
  std::thread canceller([&] {
    for (int i = 0; i < kRequests; i += 3) {
      while (issued.load() <= i) std::this_thread::yield();
      session->CancelRenderRequest(guids[size_t(i)]);
    }
  });
  a.join();
  b.join();
  canceller.join();
  // Bounded polling: a request that is lost makes the check below fail instead of hanging the
  // test. The callbacks refer to locals of this function, so they have to be finished before it
  // returns.
  for (int i = 0; i < 200 && session->GetRegisteredRequestCount() > 0; ++i) {
    Settle();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Settle();
  EXPECT_EQ(0u, session->GetRegisteredRequestCount());
  std::lock_guard<std::mutex> lock(m);
  // Each request shows up here, cancelled ones included: none ends without a callback.
  ASSERT_EQ(size_t(kRequests), seen.size());
  for (const auto& item : seen) {
    const std::vector<QXRenderStatus>& s = item.second;
    // Done and cancelled exclude each other. If a cancel races with the last track's answer, just
    // one of them may deliver the final status.
    const size_t finals =
        size_t(std::count(s.begin(), s.end(), kQXRenderDone) + std::count(s.begin(), s.end(), kQXRenderCancelled));
    EXPECT_EQ(1u, finals) << "one final callback per request";
    // Of six tracks the last to finish reports kQXRenderDone, which leaves at most five others. A
    // cancelled request can have fewer.
    EXPECT_LE(std::count(s.begin(), s.end(), kQXRenderTrackDone), 5) << "at most one per other track";
  }
  for (int t = 0; t < 6; ++t) EXPECT_EQ(0u, session->GetTrack(t)->GetTaskCount());
}
