// The frames of a clip export: a clip without output options renders
// straight under the encoder's request; a clip with them is asked for one
// pixel format (the float one when the encoder asked for it among others,
// else 8-bit BGRA) under a GUID of its own, and the engine publishes a copy
// with the clip's colour lookup applied under the request.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "corvane/ProcessCoordination.h"
#include "link/ExportTestSupport.h"
#include "link/RenderSessionTestSupport.h"
#include "link/VistarixVideoRenderer.h"
#include "media/ClipTestSupport.h"
#include "tovmediatypes/PixelFormat.h"

namespace {

using tovcore::utility::Guid;
namespace mt = tovmediatypes;

constexpr int kWidth = 8, kHeight = 4;
// The look: every colour becomes this one (B, G, R).
constexpr uint8_t kLook[3] = {30, 200, 10};

_QXOutputOptions ConstantLook() {
  _QXOutputOptions o{};
  o.headerSize = QX_OUTPUT_OPTIONS_HEADER_SIZE;
  o.lookTableSize = QX_OUTPUT_OPTIONS_LOOK_TABLE_SIZE;
  for (size_t i = 0; i < QX_OUTPUT_OPTIONS_LOOK_TABLE_SIZE; i += 3) {
    o.lookTable[i] = kLook[2];  // red
    o.lookTable[i + 1] = kLook[1];
    o.lookTable[i + 2] = kLook[0];  // blue
  }
  return o;
}

std::vector<uint32_t> Names(const std::vector<mt::PixelFormat>& formats) {
  std::vector<uint32_t> out;
  for (const auto& f : formats) out.push_back(f.name);
  return out;
}

class ClipExportFrames : public ClipFixture {
 protected:
  void SetUp() override {
    ClipFixture::SetUp();
    processcoordination::InitializeClient();
    corvane::testcontrol::SourceSpec spec;
    spec.width = kWidth;
    spec.height = kHeight;
    corvane::testcontrol::GetScript().sources[u"/media/clip.mov"] = spec;
    Recorder opened;
    mClip = OpenClip(u"/media/clip.mov", opened);
    ASSERT_TRUE(opened.WaitFor(1));
    Settle();
    Vistarix::RenderSessionParams params;
    params.mSource = mExported.record.source;
    params.mProjectFile = mExported.projectFile;
    params.mVideoMedia = mClip;
    mSession = Vistarix::RenderSession::Make(Vistarix::HostLinkServerPtr(), params, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, nullptr);
  }
  void TearDown() override {
    Vistarix::RenderSession::Delete(mSession);
    Drain();
    ClipFixture::TearDown();
  }
  void Drain() {
    for (int i = 0; i < 3; ++i) {
      mExecutor->WaitForAll();
      Settle();
    }
  }
  // The encoder's request for the frame at 1/2 s (frame 15) in `formats`;
  // its answer codes.
  std::vector<int> Request(const Guid& request, const std::vector<mt::PixelFormat>& formats) {
    auto codes = std::make_shared<std::vector<int>>();
    tovmarshal::Responder r([codes](const tovcore::serialization::JSONValuePtr& result, int code,
                                    const std::u16string&) { codes->push_back(result ? 0 : code); });
    corvane::VideoRenderOptions options;
    options.SetPixelFormats(formats);
    mHandler.RenderVideo(r, tovcore::filesupport::File(mExported.projectFile), mSession->GetGuid(), request,
                         boost::rational<long long>(1, 2), options);
    Drain();
    return *codes;
  }

  ExportParams mExported;
  boost::shared_ptr<Vistarix::QXClip> mClip;
  Vistarix::RenderSession::Ptr mSession;
  Vistarix::VideoRenderer mHandler;
};

}  // namespace

TEST_F(ClipExportFrames, OutputOptionsChooseTheFormatAndColourTheCopy) {
  const std::vector<mt::PixelFormat> floatAmongOthers = {mt::kPixelFormat_BGRA_4444_8u, mt::kPixelFormat_BGRX_4444_32f};
  const std::vector<mt::PixelFormat> eightBit = {mt::kPixelFormat_BGRX_4444_8u, mt::kPixelFormat_BGRA_4444_8u};
  struct Row {
    const char* what;
    bool look;
    std::vector<mt::PixelFormat> requested;
    std::vector<mt::PixelFormat> asked;  // of the clip
  } rows[] = {
      {"no output options: the encoder's own formats", false, floatAmongOthers, floatAmongOthers},
      {"the float format among others: the float one alone", true, floatAmongOthers, {mt::kPixelFormat_BGRX_4444_32f}},
      {"no float format: 8-bit BGRA alone", true, eightBit, {mt::kPixelFormat_BGRA_4444_8u}},
      {"none at all: 8-bit BGRA", true, {}, {mt::kPixelFormat_BGRA_4444_8u}},
  };
  const _QXOutputOptions look = ConstantLook();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.look) mClip->SetOutputOptions(&look);
    const Guid request = Guid::CreateUnique();
    EXPECT_EQ(std::vector<int>{0}, Request(request, r.requested));
    EXPECT_EQ(Names(r.asked), Names(corvane::testcontrol::GetCounters().lastVideoRenderFormats));
    // The scripted link renders 8-bit BGRA here (it makes no float frames):
    // rows of 32 bytes, each byte the frame number but the stamp at the start.
    const exporttest::PublishedBlock b = exporttest::TakePublished(request);
    ASSERT_EQ(0, b.code);
    ASSERT_EQ(size_t(128 + 32 * kHeight), b.bytes.size());
    const uint8_t* pixels = b.bytes.data() + 128;
    if (!r.look) {
      EXPECT_EQ(15u, corvane::testcontrol::ReadSyntheticStamp(pixels).frameNumber);
      continue;
    }
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        const uint8_t* p = pixels + y * 32 + x * 4;
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(kLook[c], p[c], 1) << "pixel " << x << ", " << y << " channel " << c;
        if (y > 0) {
          EXPECT_EQ(15, p[3]) << "alpha passes unchanged";
        }
      }
  }
}
