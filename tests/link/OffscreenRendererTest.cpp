// The offscreen renderer of a sequence export, headless through Mesa: a
// sequence whose one track shows a solid photo is rendered for the
// encoder's requests into shared-memory frames that the test reads back
// pixel by pixel, and for the test selector into the host's callback.
#include "link/ExportTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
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
#include "link/RenderSession.h"
#include "link/VistarixVideoRenderer.h"
#include "model/QXFrameHeader.h"
#include "model/QXStillFrame.h"
#include "render/RenderTestSupport.h"
#include "render/SequenceRenderSession.h"
#include "render/TestRenderers.h"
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
  }
};

const uint8_t kPhoto[4] = {40, 120, 200, 255};  // B, G, R, A

class OffscreenRenderer : public ::testing::Test {
 protected:
  void SetUp() override {
    processcoordination::InitializeClient();
    QXDevice::glsupported = true;
    mExecutor = tovcore::threads::CreateAsyncThreadedExecutor("Kroff render thread", 1, 3);
    SetSessionExecutorForTesting(mExecutor);
    mSequence = QXSequence::Create(boost::rational<long long>(2), nullptr, nullptr);
    // The photo shows for the first second only.
    rendertest::ClipRecord photo(0, 0, 1000);
    mSequence->CreateNewTrack("photo")->AddClipFromQXClip(
        boost::make_shared<exporttest::SizedClip>(kWidth, kHeight), photo.info.get(),
        rendertest::LayerDefaults("photo", kWidth, kHeight), kQXClipEntryVideo, false);
    const boost::shared_ptr<QXRootLayer> root = mSequence->GetRootSceneGraph();
    root->mFitToSurface = true;
    QXLayerPropertyUpdate::GetDefaultProperties(root->mProperties, kWidth, kHeight);
    auto layer = boost::make_shared<QXLayer>("photo", float(kWidth), float(kHeight));
    layer->mProperties.Property(kQXCenterX) = kWidth / 2.0f;
    layer->mProperties.Property(kQXCenterY) = kHeight / 2.0f;
    root->AddChild(layer);

    mStill = exporttest::MakeStill(kWidth, kHeight, [](int, int, uint8_t* p) { std::memcpy(p, kPhoto, 4); });
    auto options = boost::make_shared<TestRenderOptions>(false);
    options->mOnCreate = [this](TestClipRenderer& r, ClipEntry&) { r.SetStill(mStill); };
    mRenderer = boost::make_shared<OffscreenSequenceRenderer>(
        mSequence, VideoSequenceRenderSession::Create({}, mSequence, options));

    RenderSessionParams params = exporttest::ExportSessionParams();
    params.mVideoMedia = mSequence;
    mSession = exporttest::MakeExportSession(params);
    mSession->SetOffscreenRenderer(mRenderer);
  }
  void TearDown() override {
    mExecutor->WaitForAll();
    RenderSession::Delete(mSession);
    mSession.reset();
    mRenderer.reset();
    SetSessionExecutorForTesting(tovcore::threads::AsyncThreadedExecutorPtr());
    mExecutor.reset();
  }
  // An encoder's request at `time`; its answer codes.
  std::vector<int> Request(const Guid& request, const boost::rational<long long>& time) {
    auto codes = std::make_shared<std::vector<int>>();
    tovmarshal::Responder r([codes](const tovcore::serialization::JSONValuePtr& result, int code,
                                    const std::u16string&) { codes->push_back(result ? 0 : code); });
    mHandler.RenderVideo(r, tovcore::filesupport::File(), mSession->GetGuid(), request, time,
                         corvane::VideoRenderOptions());
    mExecutor->WaitForAll();
    return *codes;
  }

  tovcore::threads::AsyncThreadedExecutorPtr mExecutor;
  boost::shared_ptr<QXSequence> mSequence;
  QXStillFramePtr mStill;
  boost::shared_ptr<OffscreenSequenceRenderer> mRenderer;
  RenderSession::Ptr mSession;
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
  mExecutor->WaitForAll();
  std::lock_guard<std::mutex> lock(frames.mutex);
  ASSERT_EQ(2u, frames.records.size()) << "overlapping test frames each get their own";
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

TEST_F(OffscreenRenderer, BlocksMadeAheadAreEachUsedOnceAndGoWithTheRenderer) {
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

  // The blocks still waiting are unlinked with the renderer: only the two
  // published frames and their forwards may stay known to this process.
  for (int i = 0; i < 10000 && mRenderer->ReadyFrames() < OffscreenSequenceRenderer::kReadyFrames; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(OffscreenSequenceRenderer::kReadyFrames, mRenderer->ReadyFrames());
  mSession->SetOffscreenRenderer(nullptr);
  mRenderer.reset();
  EXPECT_LE(processcoordination::GetOwnedObjectCount(), before + 4);
}
