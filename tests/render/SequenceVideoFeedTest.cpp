// The video half of a sequence player: ring sizes and spans, packets of
// several tracks, the end of the range, and single frames on demand.
#include <gtest/gtest.h>

#include <climits>
#include <future>
#include <vector>

#include "model/QXLayer.h"
#include "render/FeedTestSupport.h"
#include "render/QXSequenceVideoPlaybackStream.h"

using namespace Vistarix;
using namespace rendertest;
using PlayerFrame = tovplayer::VideoFrame;

namespace {

class VideoFeedTest : public FeedFixture {
 protected:
  // Tests add the tracks and create the sessions first, since the stream plays what mSequence
  // holds.
  QXSequenceVideoPlaybackStream::Ptr Stream() {
    return QXSequenceVideoPlaybackStream::Ptr(new QXSequenceVideoPlaybackStream(mSequence));
  }
  // The cast is unchecked and relies on queue 0 of this stream being fed by a
  // QXSequenceVideoPrefetchSource. The pointer does not own the source, so tests keep the stream
  // alive while using it.
  static QXSequenceVideoPrefetchSource* Source(const QXSequenceVideoPlaybackStream::Ptr& stream) {
    return static_cast<QXSequenceVideoPrefetchSource*>(stream->GetPrefetchQueue(0)->mStreamQueue->GetSource());
  }
  // Gives null if the frame has no data or data of another type. The packet belongs to the frame.
  static const QXSequencePlayerPacket* Packet(const PlayerFrame* frame) {
    return dynamic_cast<const QXSequencePlayerPacket*>(frame->mFrameData.get());
  }
  // A packet's layer updates are written on the render executor, which
  // clip frames complete on: their count is read there too.
  size_t UpdateCount(const QXSequencePlayerPacket* packet) {
    std::promise<size_t> count;
    // The task refers to locals of this call, which stay valid because get() blocks until it has
    // run. Calling this on the executor's own thread could therefore wait for itself.
    mExecutor->Post([&] { count.set_value(packet->mTransaction->mLayerUpdates.size()); });
    return count.get_future().get();
  }
};

// Word n of a packet's header, little-endian.
uint32_t HeaderWord(const QXSequencePlayerPacket& packet, size_t n) {
  uint32_t value = 0;
  // Byte 4n is the lowest. Word 7 starts at byte 28, and the bytes 0x80, 0x02, 0, 0 give 640. at()
  // guards against an index past the header.
  for (size_t i = 0; i < 4; ++i) value |= uint32_t(packet.mHeader.at(4 * n + i)) << (8 * i);
  return value;
}

}  // namespace

TEST(VideoFeedArithmetic, RingSizesAndSpans) {
  using R = boost::rational<int64_t>;
  struct Row {
    const char* what;
    R frameDuration;
    int64_t frame;
    // 1.5 s worth of frames, rounded down and kept within 1 to 512. At 29.97 fps that is 44.955,
    // so 44; a rate cut to 29 would give 43. A 2 s frame gives 0.75, raised to 1.
    int32_t ring;
    // Rounded down to whole samples: frame 1 at 29.97 fps starts at 1601.6, so 1601, and frame 2
    // at 3203.2, so 3203. In the last row both frames fall on sample 4800000, as one frame is far
    // shorter than a sample.
    int64_t start, end;  // audio samples at 48 kHz
  } rows[] = {
      {"30 fps: frame 10", R(1, 30), 10, 45, 16000, 17600},
      {"29.97 fps is not cut to 29", R(1001, 30000), 1, 44, 1601, 3203},
      {"below 1 fps there is still a frame", R(2, 1), 3, 1, 288000, 384000},
      {"unset duration", R(0, 1), 5, 1, 0, 0},
      {"a late frame of a fine duration does not overflow", R(1, 254016000000LL), 254016000000LL * 100, 512, 4800000,
       4800000},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(QXSequenceVideoPrefetchSource::RingSize(r.frameDuration, 1.5), r.ring) << r.what;
    EXPECT_EQ(QXSequenceVideoPrefetchSource::SpanStart(r.frameDuration, 48000, r.frame), r.start) << r.what;
    // A frame ends where the next one starts, so neighbouring spans leave no gap and do not
    // overlap.
    EXPECT_EQ(QXSequenceVideoPrefetchSource::SpanStart(r.frameDuration, 48000, r.frame + 1), r.end) << r.what;
  }
}

TEST_F(VideoFeedTest, APacketGathersEveryTrackAndCompletesWithTheRootSize) {
  // The fraction is deliberate: the header holds whole pixels, and 640.5 must come out as 640.
  mSequence->GetRootSceneGraph()->mProperties.Property(kQXWidth) = 640.5f;
  mSequence->GetRootSceneGraph()->mProperties.Property(kQXHeight) = 360.0f;
  VideoTracks(2);
  Sessions(false);
  const auto stream = Stream();
  QXSequenceVideoPrefetchSource* source = Source(stream);
  EXPECT_EQ(source->mNumFrames, 45);
  source->SetEndFrame(300);
  source->Start(10, 1);
  PlayerFrame* frame = nullptr;
  ASSERT_EQ(source->GetNextFrame(&frame), 10);
  const QXSequencePlayerPacket* packet = Packet(frame);
  ASSERT_TRUE(packet);
  // The packet is handed out before its tracks have rendered, and the root size is not yet in its
  // header at that point.
  EXPECT_EQ(HeaderWord(*packet, 7), 0u);
  EXPECT_EQ(packet->GetVideoFrameBaseAddress(), reinterpret_cast<const uint8_t*>(packet->GetVideoFrameHeader()) + 128);

  // Frame 10 of 1/30 s is at 1/3 s of each clip.
  const auto v0 = VideoRenderer("v0"), v1 = VideoRenderer("v1");
  ASSERT_TRUE(WaitUntil([&] { return v0->renders.PendingCount() == 1 && v1->renders.PendingCount() == 1; }));
  EXPECT_EQ(v0->renders.Times().back(), corvane::RationalTime(1, 3));
  // Answered against the track order; completion depends on the count of tracks, not on which
  // comes last.
  ASSERT_TRUE(v1->renders.AnswerNext());
  ASSERT_TRUE(WaitUntil([&] { return UpdateCount(packet) == 1; }));
  EXPECT_EQ(frame->mDataReady.load(), 0) << "one track of two";
  ASSERT_TRUE(v0->renders.AnswerNext());
  ASSERT_TRUE(WaitUntil([&] { return frame->mDataReady.load() == 1; }));
  // Once mDataReady is 1 both tracks have reported, so the updates are read directly here and not
  // through the executor.
  const auto& updates = packet->mTransaction->mLayerUpdates;
  EXPECT_EQ(updates.size(), 2u);
  EXPECT_TRUE(updates.count("v0") && updates.count("v1"));
  EXPECT_EQ(packet->mTransaction->mRootLayer, mSequence->GetRootSceneGraph());
  struct Word {
    size_t n;
    uint32_t value;
  } words[] = {{0, 128}, {1, 6}, {2, 129}, {5, 0xFFFFFFFFu}, {6, 0xFFFFFFFFu}, {7, 640}, {8, 360}, {23, 0}};
  for (const Word& w : words) EXPECT_EQ(HeaderWord(*packet, w.n), w.value) << "word " << w.n;
  EXPECT_EQ(source->mFurthestReadyFrame.load(), 10);
  source->Stop();
}

TEST_F(VideoFeedTest, TheLastFrameOfTheRangeIsHandedOutOnce) {
  VideoTracks(1);
  Sessions(true);
  const auto stream = Stream();
  QXSequenceVideoPrefetchSource* source = Source(stream);
  source->SetDuration(100);  // 100 frames of one sample each
  // The end frame is exclusive: starting at 98 leaves frames 98 and 99.
  source->SetEndFrame(100);
  source->Start(98, 1);
  std::vector<int64_t> handed;
  // Four calls for two frames: the source answers -1 past the end, and does so again when asked
  // once more.
  for (int i = 0; i < 4; ++i) {
    PlayerFrame* frame = nullptr;
    handed.push_back(source->GetNextFrame(&frame));
  }
  EXPECT_EQ(handed, (std::vector<int64_t>{98, 99, -1, -1}));
  source->Stop();
}

TEST_F(VideoFeedTest, ASingleFrameRendersAtThePositionAndLeavesThePrefetchAlone) {
  VideoTracks(1);
  Sessions(false);
  const auto stream = Stream();
  QXSequenceVideoPrefetchSource* source = Source(stream);
  source->SetEndFrame(300);
  source->Start(0, 1);
  PlayerFrame* prefetched = nullptr;
  ASSERT_EQ(source->GetNextFrame(&prefetched), 0);
  const auto session = mSequence->GetPlayerVideoRenderSession();
  ASSERT_EQ(session->GetRegisteredRequestCount(), 1u);

  std::vector<std::pair<boost::shared_ptr<const QXSequencePlayerPacket>, boost::rational<int64_t>>> shown;
  std::mutex m;
  // May run on another thread, hence the lock around shown.
  const auto callback = [&](boost::shared_ptr<tovplayer::VideoFrameData> data, const boost::rational<int64_t>& t) {
    std::lock_guard<std::mutex> lock(m);
    shown.emplace_back(boost::dynamic_pointer_cast<const QXSequencePlayerPacket>(data), t);
  };
  stream->SetPosition(10);
  ASSERT_TRUE(stream->RenderFrame(boost::rational<int64_t>(99), callback));  // the time is not used
  ASSERT_TRUE(stream->RenderFrame(boost::rational<int64_t>(99), callback));  // supersedes the first
  // The second request replaces the first. Two registered requests remain, the prefetched frame 0
  // and the newer single frame.
  EXPECT_EQ(stream->GetPendingFrameCount(), 1u);
  EXPECT_EQ(session->GetRegisteredRequestCount(), 2u) << "the prefetched frame is still asked for";

  const auto v0 = VideoRenderer("v0");
  // The renderer still holds three renders, the superseded one included. Index 2 is the latest, at
  // 1/3 s: position 10 at 30 fps, not the 99 passed in.
  ASSERT_TRUE(WaitUntil([&] { return v0->renders.PendingCount() == 3; }));
  const std::vector<corvane::RationalTime> times = v0->renders.Times();
  EXPECT_EQ(times[2], corvane::RationalTime(1, 3));
  // Answers all three renders, so the superseded one gets its late answer too; shown must still
  // end up with one entry.
  while (v0->renders.AnswerNext()) {
  }
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(m);
    return shown.size() == 1 && prefetched->mDataReady.load() == 1;
  }));
  std::lock_guard<std::mutex> lock(m);
  ASSERT_TRUE(shown[0].first);
  EXPECT_EQ(shown[0].first->mTransaction->mLayerUpdates.size(), 1u);
  EXPECT_EQ(shown[0].second, boost::rational<int64_t>(1, 3));
  EXPECT_EQ(stream->GetPendingFrameCount(), 0u);
  source->Stop();
}
