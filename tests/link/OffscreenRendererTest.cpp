// The offscreen renderer of a sequence export, headless through Mesa: a
// sequence whose one track shows a solid photo is rendered for the
// encoder's requests into shared-memory frames that the test reads back
// pixel by pixel, and for the test selector into the host's callback.
// Frames are drawn on several surfaces at once and each request is
// answered from its surface's render thread when its frame is drawn, so
// the tests wait for the answers themselves, not only for the session
// executor.
#include "link/ExportTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <vistarix/VistaroRenderSessionTypes.h>

#include "base/KroffTypes.h"
#include "base/SessionServices.h"
#include "corvane/ProcessCoordination.h"
#include "display/QXDevice.h"
#include "link/OffscreenSequenceRenderer.h"
#include "link/PhotoExport.h"
#include "link/RenderSession.h"
#include "link/VistarixVideoRenderer.h"
#include "model/QXCallbackManager.h"
#include "model/QXFrameHeader.h"
#include "model/QXStillFrame.h"
#include "render/RenderTestSupport.h"
#include "render/SequenceRenderSession.h"
#include "render/TestRenderers.h"
#include "support/ThreadNames.h"
#include "tovcore/Threads.h"

using namespace Vistarix;
using namespace rendertest;
using tovcore::utility::Guid;

namespace {

constexpr int kWidth = 32, kHeight = 16;

// The pixels of a published frame block, or empty.
std::vector<uint8_t> PublishedPixels(const Guid& request) {
  const exporttest::PublishedBlock b = exporttest::TakePublished(request);
  if (b.bytes.size() < tovmediatypes::VideoFrameHeader::kSize) return {};
  return std::vector<uint8_t>(b.bytes.begin() + tovmediatypes::VideoFrameHeader::kSize, b.bytes.end());
}

// Counts the 4-byte pixels equal to `bgra` (alpha not compared).
size_t CountColour(const std::vector<uint8_t>& pixels, const uint8_t bgra[4]) {
  size_t n = 0;
  for (size_t i = 0; i + 4 <= pixels.size(); i += 4)
    n += std::abs(pixels[i] - bgra[0]) <= 1 && std::abs(pixels[i + 1] - bgra[1]) <= 1 &&
         std::abs(pixels[i + 2] - bgra[2]) <= 1;
  return n;
}

struct TestFrames {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<QXFrameDataForTest> records;
  std::vector<uint8_t> firstPixel;
  static void Notify(_QXResult* result, QXStatusEnum) {
    auto* self = static_cast<TestFrames*>(result->refCon);
    std::lock_guard<std::mutex> lock(self->mutex);
    ASSERT_EQ(sizeof(QXFrameDataForTest), result->dataSize);
    const auto* data = static_cast<const QXFrameDataForTest*>(result->data);
    self->records.push_back(*data);
    const auto* p = static_cast<const uint8_t*>(data->pixels);
    self->firstPixel.assign(p, p + 4);
    self->changed.notify_all();
  }
  size_t Wait(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::minutes(1), [&] { return records.size() >= count; });
    return records.size();
  }
};

const uint8_t kPhoto[4] = {40, 120, 200, 255};  // B, G, R, A

class OffscreenRenderer : public exporttest::PhotoExportFixture {
 protected:
  OffscreenRenderer() : PhotoExportFixture(kWidth, kHeight, kPhoto) {}
  // An encoder's request at `time`, answered; its answer codes.
  std::vector<int> Request(const Guid& request, const boost::rational<long long>& time) {
    auto answers = std::make_shared<exporttest::Answers>();
    Send(answers, request, time);
    return answers->Wait(1);
  }
  void Send(const std::shared_ptr<exporttest::Answers>& answers, const Guid& request,
            const boost::rational<long long>& time) {
    tovmarshal::Responder r = answers->Responder(answers);
    mHandler.RenderVideo(r, tovcore::filesupport::File(), mSession->GetGuid(), request, time,
                         corvane::VideoRenderOptions());
  }

  VideoRenderer mHandler;
};

}  // namespace

TEST_F(OffscreenRenderer, TheEncodersFramesArePublishedWithEveryPixelOfTheSequence) {
  const QXVideoFrameInfo& d = mRenderer->GetFrameDescription();
  EXPECT_EQ(kWidth * 4, d.rowBytes);
  EXPECT_EQ((QXRect{0, 0, kWidth, kHeight}.right), d.bounds.right);
  EXPECT_EQ(1u, d.pixelAspectNumerator);

  struct Row {
    const char* what;
    boost::rational<long long> time;
    size_t photoPixels;
  } rows[] = {
      {"a frame of the photo", {1, 2}, size_t(kWidth) * kHeight},
      {"no track covers the span: a frame without the photo", {3, 2}, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Two requests for one time render two frames.
    const Guid a = Guid::CreateUnique(), b = Guid::CreateUnique();
    EXPECT_EQ(std::vector<int>{0}, Request(a, r.time));
    EXPECT_EQ(std::vector<int>{0}, Request(b, r.time));
    for (const Guid& g : {a, b}) {
      const std::vector<uint8_t> pixels = PublishedPixels(g);
      ASSERT_EQ(size_t(kWidth) * kHeight * 4, pixels.size());
      EXPECT_EQ(r.photoPixels, CountColour(pixels, kPhoto));
    }
    EXPECT_EQ(0u, mRenderer->FramesInProgress());
  }
}

TEST_F(OffscreenRenderer, TimesFallInTheFrameThatContainsThem) {
  struct Row {
    const char* what;
    boost::rational<long long> time;
    int64_t start, end;
  } rows[] = {
      {"time 0", {0}, 0, 1600},
      {"just below the first boundary", boost::rational<long long>(1, 30) - boost::rational<long long>(1, 1000000), 0,
       1600},
      {"on the boundary", {1, 30}, 1600, 3200},
      {"an hour in", {3600}, 3600LL * 48000, 3600LL * 48000 + 1600},
      {"a time of a year at 1/3 s", boost::rational<long long>(94608001, 3), 1513728016000LL, 1513728017600LL},
  };
  for (const Row& r : rows) {
    int64_t start = -1, end = -1;
    EXPECT_TRUE(mRenderer->FrameSpan(r.time, start, end)) << r.what;
    EXPECT_EQ(r.start, start) << r.what;
    EXPECT_EQ(r.end, end) << r.what;
  }
}

// A peer's time no frame can have is refused before any arithmetic can
// overflow, and the encoder's request for it fails (-1, then OK).
TEST_F(OffscreenRenderer, TimesNoFrameCanHaveAreRefused) {
  const long long kLargest = std::numeric_limits<long long>::max();
  const boost::rational<long long> rows[] = {
      {kLargest, 1},
      {kLargest / 30, 1},  // its frame index fits, its span does not
      {-1, 2},
      {-kLargest, kLargest - 1},
  };
  for (const auto& time : rows) {
    SCOPED_TRACE(time);
    int64_t start = -1, end = -1;
    EXPECT_FALSE(mRenderer->FrameSpan(time, start, end));
    EXPECT_EQ(-1, start);
    const Guid request = Guid::CreateUnique();
    EXPECT_EQ(std::vector<int>{0}, Request(request, time));
    EXPECT_EQ(-1, exporttest::TakePublished(request).code);
    EXPECT_EQ(0u, mRenderer->FramesInProgress());
  }
}

TEST_F(OffscreenRenderer, TheTestSelectorHandsTheFrameToTheHostsCallback) {
  TestFrames frames;
  mExecutor->Post([&] {
    mSession->StartSingleVideoFrameRenderForTest({1, 4}, &TestFrames::Notify, &frames);
    mSession->StartSingleVideoFrameRenderForTest({1, 4}, &TestFrames::Notify, &frames);
  });
  ASSERT_EQ(2u, frames.Wait(2)) << "overlapping test frames each get their own";
  std::lock_guard<std::mutex> lock(frames.mutex);
  const QXFrameDataForTest& f = frames.records[0];
  EXPECT_EQ(uint32_t(kWidth * 4), f.rowBytes);
  EXPECT_EQ(uint32_t(kWidth), f.width);
  EXPECT_EQ(uint32_t(kHeight), f.height);
  EXPECT_EQ(1u, f.pixelAspectNumerator);
  EXPECT_EQ(1u, f.pixelAspectDenominator);
  EXPECT_EQ(uint32_t(kWidth * kHeight * 4), f.dataSize);
  EXPECT_EQ(1u, CountColour(frames.firstPixel, kPhoto));
}

TEST_F(OffscreenRenderer, ACancelledSpanForgetsItsFrame) {
  // A span whose frame has not come when it is cancelled at the render session.
  const Guid request = Guid::CreateUnique();
  std::vector<boost::shared_ptr<ManualVideoRenderer>> renderers;
  auto options = boost::make_shared<TestRenderOptions>(false);
  options->mOnCreate = [&renderers](TestClipRenderer& r, ClipEntry&) {
    renderers.push_back(boost::make_shared<ManualVideoRenderer>());
    r.SetVideo(renderers.back(), renderers.back());
  };
  auto session = VideoSequenceRenderSession::Create({}, mSequence, options);
  auto renderer = boost::make_shared<OffscreenSequenceRenderer>(mSequence, session);
  mExecutor->Post([&] {
    renderer->StartVideoFrameRender(request, {1, 2}, corvane::VideoRenderOptions(), mSession->GetGuid(), Guid());
  });
  mExecutor->WaitForAll();
  EXPECT_EQ(1u, renderer->FramesInProgress());
  session->CancelRenderRequest(request);
  EXPECT_EQ(0u, renderer->FramesInProgress());
  // The frame comes late: nothing is rendered or published for it.
  for (const auto& v : renderers) v->renders.AnswerNext();
  mExecutor->WaitForAll();
  EXPECT_EQ(0u, renderer->FramesInProgress());
  processcoordination::PublishedBinaryData record;
  EXPECT_FALSE(processcoordination::TakePublishedBinaryData(request, record));
}

TEST_F(OffscreenRenderer, BlocksMadeAheadAreEachUsedOnceAndGoWhenTheRendererCloses) {
  const size_t before = processcoordination::GetOwnedObjectCount();
  const Guid a = Guid::CreateUnique(), b = Guid::CreateUnique();
  EXPECT_EQ(std::vector<int>{0}, Request(a, {1, 2}));
  // The second frame is written into a block made ahead; the first, which
  // the encoder has not opened yet, is left as it was.
  for (int i = 0; i < 10000 && mRenderer->ReadyFrames() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_LT(0u, mRenderer->ReadyFrames());
  EXPECT_EQ(std::vector<int>{0}, Request(b, {3, 2}));
  const std::vector<uint8_t> first = PublishedPixels(a), second = PublishedPixels(b);
  ASSERT_EQ(size_t(kWidth) * kHeight * 4, first.size());
  EXPECT_EQ(size_t(kWidth) * kHeight, CountColour(first, kPhoto));
  EXPECT_EQ(0u, CountColour(second, kPhoto));
  // A block never takes its request's name, which the request's forward
  // holds once published: a cancel that comes while the frame is drawn can
  // always leave its -6 under that name.
  for (const Guid& request : {a, b}) {
    processcoordination::PublishedBinaryData record;
    ASSERT_TRUE(processcoordination::TakePublishedBinaryData(request, record));
    EXPECT_FALSE(record.object == request);
  }

  // The blocks still waiting are unlinked when the renderer is closed, as
  // its session's Delete closes it: only the two published frames and their
  // forwards may stay known to this process. (A drawing thread may still
  // hold the renderer for a moment after the answer it sent: the close, not
  // the last reference, is what ends its work.)
  for (int i = 0; i < 10000 && mRenderer->ReadyFrames() < OffscreenSequenceRenderer::kReadyFrames; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(OffscreenSequenceRenderer::kReadyFrames, mRenderer->ReadyFrames());
  mRenderer->Close();
  EXPECT_EQ(0u, mRenderer->ReadyFrames());
  EXPECT_LE(processcoordination::GetOwnedObjectCount(), before + 4);
}

// Frames asked for together are drawn at once on the renderer's surfaces,
// each on its own copy of the layer tree: every frame shows its own time,
// whichever surface drew it and in whatever order they finished.
TEST_F(OffscreenRenderer, FramesDrawnAtOnceEachShowTheirOwnTime) {
  EXPECT_LE(2u, mRenderer->SurfaceCount());
  constexpr size_t kFrames = 12;
  auto answers = std::make_shared<exporttest::Answers>();
  std::vector<Guid> requests;
  for (size_t i = 0; i < kFrames; ++i) requests.push_back(Guid::CreateUnique());
  // One task asks for all of them, as the encoder keeps several in flight.
  mExecutor->Post([&] {
    for (size_t i = 0; i < kFrames; ++i)
      Send(answers, requests[i], i % 2 ? boost::rational<long long>(3, 2) : boost::rational<long long>(1, 2));
  });
  EXPECT_EQ(std::vector<int>(kFrames, 0), answers->Wait(kFrames));
  for (size_t i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    const std::vector<uint8_t> pixels = PublishedPixels(requests[i]);
    ASSERT_EQ(size_t(kWidth) * kHeight * 4, pixels.size());
    EXPECT_EQ(i % 2 ? 0 : size_t(kWidth) * kHeight, CountColour(pixels, kPhoto));
  }
  EXPECT_EQ(0u, mRenderer->FramesInProgress());
}

// Deleting the session while frames are drawn answers every request once
// and joins every drawing thread before it returns; a closed renderer
// fails a later request rather than leaving it unanswered.
TEST_F(OffscreenRenderer, DeletingTheSessionJoinsEveryDrawingThreadAndAnswersEveryRequest) {
  ASSERT_EQ(mRenderer->SurfaceCount(), ThreadsNamed("Kroff drawing"));
  ASSERT_LT(0u, mRenderer->SurfaceCount());
  constexpr size_t kFrames = 8;
  auto answers = std::make_shared<exporttest::Answers>();
  mExecutor->Post([&] {
    for (size_t i = 0; i < kFrames; ++i) Send(answers, Guid::CreateUnique(), {1, 2});
    RenderSession::Delete(mSession);
  });
  mExecutor->WaitForAll();
  EXPECT_EQ(0u, ThreadsNamed("Kroff drawing"));
  EXPECT_EQ(0u, mRenderer->SurfaceCount());
  EXPECT_EQ(kFrames, answers->Wait(kFrames).size());

  struct Status {
    std::atomic<int> calls{0}, status{-100};
    static void Notify(_QXResult* result, QXStatusEnum) {
      auto* self = static_cast<Status*>(result->refCon);
      self->status = result->status;
      ++self->calls;
    }
  } heard;
  const Guid callback =
      ConvertGUID(QXCallbackManager::Instance().RegisterProc(&Status::Notify, &heard, false, nullptr));
  const Guid session = mSession->GetGuid();
  mExecutor->Post([&] {
    mRenderer->StartVideoFrameRender(Guid::CreateUnique(), {1, 2}, corvane::VideoRenderOptions(), session, callback);
  });
  mExecutor->WaitForAll();
  EXPECT_EQ(1, heard.calls.load());
  EXPECT_EQ(int(kQXFailure), heard.status.load());
}
