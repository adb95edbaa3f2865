// Media the host prepares: the status-27 request, the waiting registry, and
// the host's frame taken in by the row-order rule; frames that cannot be
// taken in report failure and nothing is read past what the host gave.
#include "CacheTestSupport.h"

using namespace cachetest;

namespace {

class ProvidedMedia : public ClipFixture {};

bool SameGuid(const _QXGUID& a, const _QXGUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Both records are read under the one mutex, and both must hold the clip. A false answer therefore
// means that at least one of the two entries is gone.
bool Waits(QXClip* clip) {
  boost::mutex::scoped_lock lock(QXClip::sClipsWaitingMapMutex);
  return QXClip::sClipsWaitingForAsyncProvidedMedia.Contains(clip) && QXClip::sClipsWaitingTimeMap.count(clip) == 1;
}

TEST_F(ProvidedMedia, TheHostIsAskedAndItsFrameTakenIn) {
  // 3 x 2 BGRA rows of the host, 12 bytes of pixels each.
  const std::vector<uint8_t> top = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // No byte value occurs in both rows, so swapped or mixed rows cannot pass the comparison further
  // down.
  const std::vector<uint8_t> bottom = {21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  struct Row {
    const char* what;
    int width, height, rowBytes;
    bool sameRowOrder;
    bool pixels;
    uint32_t status;
    // Read just for rows with status 0. The failing rows leave the loop before any pixel is
    // compared.
    bool topFirst;  // frame row 0 holds the host's first row
  } rows[] = {
      {"the host's order kept", 3, 2, 12, true, true, 0, true},
      {"the opposite order reversed", 3, 2, 12, false, true, 0, false},
      {"rows shorter than the frame's", 3, 2, 8, true, true, 0, true},
      {"a negative row bytes value", 3, 2, -12, true, true, 1, false},
      {"zero row bytes", 3, 2, 0, true, true, 1, false},
      {"zero height", 3, 0, 12, true, true, 1, false},
      {"rows wider than the frame's", 3, 2, 64, true, true, 1, false},
      {"no pixels", 3, 2, 12, true, false, 1, false},
      {"over 16384 on a side", 16385, 2, 16385 * 4, true, true, 1, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // A new host and recorder for each row, so the first note and the list of requests belong to
    // this row alone.
    Host host;
    Recorder opened;
    const auto clip = boost::make_shared<QXClip>(&Recorder::Proc, &opened);
    const PrepareMediaAsyncInfo media = HostMedia(host.registration);
    clip->RequestAsyncProvidedFrame(media);
    ASSERT_TRUE(host.rec.WaitFor(1));
    // Status 27 from the clip, naming the medium; the clip waits.
    const Note ask = host.rec.Notes()[0];
    EXPECT_EQ(ask.status, uint32_t(kQXPrepareMedia));
    EXPECT_EQ(ask.sender, uint32_t(kQXSenderClipOrSequence));
    EXPECT_EQ(ask.binding.owner, clip.get());
    // The binding header is the clip's identity on the host's side: the request carries it,
    // FindWaitingClip looks it up and Provide hands it back.
    EXPECT_EQ(host.Requests(), std::vector<const void*>{clip->GetBindingHeader()});
    EXPECT_TRUE(SameGuid(ask.guid, media.mMediaGuid));
    EXPECT_TRUE(Waits(clip.get()));
    EXPECT_EQ(QXClip::FindWaitingClip(clip->GetBindingHeader()), clip);

    // Exactly the bytes the host gives: rows of rowBytes (ASan sees a read past them).
    std::vector<uint8_t> given;
    // Ordinary rows get patterned bytes with 0xEE as filler. The 16385-wide row fails the width
    // test and goes to the next branch, which makes 65540 x 2 = 131080 zero bytes.
    if (r.rowBytes > 0 && r.height > 0 && r.width < 100) {
      given.resize(size_t(r.rowBytes) * size_t(r.height), 0xEE);
      // The minimum keeps each copy inside its own row. With 8 row bytes the buffer has 16 bytes,
      // and a 12-byte copy starting at offset 8 would end at 20.
      std::memcpy(given.data(), top.data(), std::min<size_t>(top.size(), size_t(r.rowBytes)));
      std::memcpy(given.data() + r.rowBytes, bottom.data(), std::min<size_t>(bottom.size(), size_t(r.rowBytes)));
    } else if (r.rowBytes > 0 && r.height > 0) {
      given.resize(size_t(r.rowBytes) * size_t(r.height));
    } else {
      // One byte keeps the pointer non-null, so the rows with zero or negative sizes fail because
      // of their layout and not for missing pixels.
      given.resize(1);
    }
    const QXVideoFrameInfo info = FrameInfo(r.width, r.height, r.rowBytes, r.sameRowOrder);
    Provide(clip->GetBindingHeader(), info, r.pixels ? given.data() : nullptr);
    // Checked before waiting for the open answer: the clip must have left the registry by the time
    // Provide returns, for refused frames as well.
    EXPECT_FALSE(Waits(clip.get()));
    EXPECT_FALSE(QXClip::FindWaitingClip(clip->GetBindingHeader()));
    ASSERT_TRUE(opened.WaitFor(1));
    EXPECT_EQ(opened.Statuses(), std::vector<uint32_t>{r.status});
    const auto frame = clip->GetStillFrame();
    // A still frame exists exactly when the status is 0. The rows that report failure end here.
    ASSERT_EQ(bool(frame), r.status == 0);
    if (!frame) continue;
    // The distance between rows comes from the frame's own header, as it need not equal the 3 x 4
    // = 12 bytes of pixels.
    const int32_t stride = frame->GetHeader()->rowBytes;
    const uint8_t* first = frame->GetPixels();
    const uint8_t* second = first + stride;
    // The bytes per row that the host really gave: 12 for full rows, 8 for the short ones.
    const size_t n = std::min<size_t>(12, size_t(r.rowBytes));
    const std::vector<uint8_t> want0(r.topFirst ? top.begin() : bottom.begin(),
                                     (r.topFirst ? top.begin() : bottom.begin()) + n);
    const std::vector<uint8_t> want1(r.topFirst ? bottom.begin() : top.begin(),
                                     (r.topFirst ? bottom.begin() : top.begin()) + n);
    EXPECT_EQ(std::vector<uint8_t>(first, first + n), want0);
    EXPECT_EQ(std::vector<uint8_t>(second, second + n), want1);
    // What the host did not give stays zero.
    if (n < 12) {
      // With 8-byte rows this is byte 8, the start of the third pixel. Copying a full 12 bytes
      // would have put 21 here, the first byte of the host's next row.
      EXPECT_EQ(first[n], 0);
    }
    EXPECT_EQ(clip->GetWidth(), 3);
    EXPECT_EQ(clip->GetHeight(), 2);
  }
}

// Each request sends its own status 27, but the registry holds a clip once. One frame is therefore
// enough to end the wait, and the open procedure is answered once, not once per request.
TEST_F(ProvidedMedia, TwoRequestsAskTwiceAndOneFrameEndsBoth) {
  Host host;
  Recorder opened;
  const auto clip = boost::make_shared<QXClip>(&Recorder::Proc, &opened);
  const PrepareMediaAsyncInfo media = HostMedia(host.registration);
  clip->RequestAsyncProvidedFrame(media);
  clip->RequestAsyncProvidedFrame(media);
  ASSERT_TRUE(host.rec.WaitFor(2));
  EXPECT_EQ(host.Requests().size(), 2u);
  // The registry is static, so any other clip still waiting would be counted here too.
  EXPECT_EQ(QXClip::sClipsWaitingForAsyncProvidedMedia.Size(), 1u);
  const std::vector<uint8_t> pixels(16, 7);
  Provide(clip->GetBindingHeader(), FrameInfo(2, 2, 8, true), pixels.data());
  EXPECT_FALSE(Waits(clip.get()));
  ASSERT_TRUE(opened.WaitFor(1));
  EXPECT_EQ(opened.Statuses(), std::vector<uint32_t>{0});
  // A second frame finds no waiting clip.
  Provide(clip->GetBindingHeader(), FrameInfo(2, 2, 8, true), pixels.data());
  // Gives a late second answer time to arrive. Without it the count below could pass too early.
  Settle();
  EXPECT_EQ(opened.Statuses().size(), 1u);
}

}  // namespace
