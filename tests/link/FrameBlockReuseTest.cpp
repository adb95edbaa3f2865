// An export's frame blocks made once and written again: the test stands in
// for the encoder program, opening each frame through a receiver that keeps
// the blocks it may be given again and handing them back as the encoder
// does. Frames alternate between a photo and an empty picture, so a block
// written again shows whether every pixel of its new frame was written and
// whether a frame the encoder still reads was ever touched.
#include "link/ExportTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "base/SessionServices.h"
#include "corvane/ProcessCoordination.h"
#include "display/QXDevice.h"
#include "link/OffscreenSequenceRenderer.h"
#include "link/PhotoExport.h"
#include "link/PublishedBlocks.h"
#include "link/RenderSession.h"
#include "link/VistarixVideoRenderer.h"
#include "model/QXStillFrame.h"
#include "render/RenderTestSupport.h"
#include "render/SequenceRenderSession.h"
#include "render/TestRenderers.h"
#include "tovcore/Threads.h"
#include "tovmediatypes/VideoFrameHeader.h"

using namespace Vistarix;
using tovcore::utility::Guid;

namespace {

constexpr int kWidth = 32, kHeight = 16;
const uint8_t kPhoto[4] = {40, 120, 200, 255};  // B, G, R, A
const boost::rational<long long> kPhotoTime(1, 2), kEmptyTime(3, 2);

// A frame as the encoder opened it.
struct Opened {
  Guid request;
  processcoordination::BinaryReferencePtr block;
  bool kept = false;
  std::string why;
  const uint8_t* Pixels() const {
    return static_cast<const uint8_t*>(block->MapIntoCurrentProcess()) + tovmediatypes::VideoFrameHeader::kSize;
  }
  // Pixels of the photo's colour (alpha not compared).
  size_t PhotoPixels() const {
    size_t n = 0;
    const uint8_t* p = Pixels();
    for (int i = 0; i < kWidth * kHeight; ++i, p += 4)
      n += std::abs(p[0] - kPhoto[0]) <= 1 && std::abs(p[1] - kPhoto[1]) <= 1 && std::abs(p[2] - kPhoto[2]) <= 1;
    return n;
  }
};

class FrameBlockReuse : public exporttest::PhotoExportFixture {
 protected:
  FrameBlockReuse() : PhotoExportFixture(kWidth, kHeight, kPhoto) {}
  // The encoder asks for the frame at `time` and opens it once answered.
  Opened Frame(const boost::rational<long long>& time) {
    Opened o;
    o.request = Guid::CreateUnique();
    // The encoder waits for its answer, as the real one does.
    auto answers = std::make_shared<exporttest::Answers>();
    tovmarshal::Responder r = answers->Responder(answers);
    mHandler.RenderVideo(r, tovcore::filesupport::File(), mSession->GetGuid(), o.request, time,
                         corvane::VideoRenderOptions());
    EXPECT_EQ(answers->Wait(1), std::vector<int>{0});
    o.block = mReceiver.OpenCompleted(o.request, &o.kept, nullptr, &o.why);
    EXPECT_TRUE(o.block) << o.why;
    return o;
  }

  VideoRenderer mHandler;
  processcoordination::BinaryDataReceiver mReceiver;
};

}  // namespace

// A frame the encoder holds is never written again, however many frames
// follow; a block handed back carries its next frame whole; the export
// keeps a bounded number of blocks and reuses them.
TEST_F(FrameBlockReuse, ABlockIsWrittenAgainOnlyOnceTheEncoderHandsItBack) {
  const Opened held = Frame(kPhotoTime);
  ASSERT_TRUE(held.block);
  ASSERT_TRUE(held.kept) << "a block of the export's pool";
  const size_t all = size_t(kWidth) * kHeight;
  EXPECT_EQ(held.PhotoPixels(), all);

  std::set<const void*> blocks;
  const size_t frames = 3 * FrameBlockPool::kMaxBlocks;
  for (size_t i = 0; i < frames; ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const bool photo = i % 2 == 1;
    Opened o = Frame(photo ? kPhotoTime : kEmptyTime);
    ASSERT_TRUE(o.block);
    EXPECT_TRUE(o.kept);
    EXPECT_NE(o.block->MapIntoCurrentProcess(), held.block->MapIntoCurrentProcess()) << "the held frame's block";
    EXPECT_EQ(o.PhotoPixels(), photo ? all : 0u);
    blocks.insert(o.block->MapIntoCurrentProcess());
    o.block.reset();
    EXPECT_TRUE(PublishedBlocks::HandBackAnywhere(o.request));
    EXPECT_FALSE(PublishedBlocks::HandBackAnywhere(o.request)) << "handed back once";
  }
  EXPECT_EQ(held.PhotoPixels(), all) << "the held frame is as it was drawn";
  EXPECT_LE(blocks.size(), FrameBlockPool::kMaxBlocks);
  EXPECT_LT(blocks.size(), frames) << "blocks are written again";
  EXPECT_LE(mRenderer->GetFrameBlocks().Count(), FrameBlockPool::kMaxBlocks);
  EXPECT_EQ(mSession->GetPublishedBlocks()->Count(), 1u) << "only the held frame is left in the record";
  EXPECT_FALSE(PublishedBlocks::HandBackAnywhere(Guid::CreateUnique())) << "an unknown request";
}

// An encoder that never hands a block back makes the export keep no more
// blocks than its pool holds: later frames get blocks of their own, each
// still whole and right.
TEST_F(FrameBlockReuse, AnEncoderThatHandsNothingBackGetsFramesOfTheirOwn) {
  std::vector<Opened> held;
  const size_t frames = 2 * FrameBlockPool::kMaxBlocks;
  for (size_t i = 0; i < frames; ++i) {
    const bool photo = i % 2 == 0;
    held.push_back(Frame(photo ? kPhotoTime : kEmptyTime));
    ASSERT_TRUE(held.back().block);
  }
  std::set<const void*> blocks;
  for (size_t i = 0; i < frames; ++i) {
    EXPECT_EQ(held[i].PhotoPixels(), i % 2 == 0 ? size_t(kWidth) * kHeight : 0u) << "frame " << i;
    blocks.insert(held[i].block->MapIntoCurrentProcess());
  }
  EXPECT_EQ(blocks.size(), frames) << "no block written twice";
  EXPECT_LE(mRenderer->GetFrameBlocks().Count(), FrameBlockPool::kMaxBlocks);
}
