// The audio of a clip export: the encoder's audio session is a proxy to
// the clip's remote renderer on the media link, which renders each block
// and publishes it under the request GUID; the engine asks for the blocks
// on its executor, one after the other, and answers once each is there. A
// cancel is the remote renderer's, and so is the end of the export.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/ProcessCoordination.h"
#include "link/ExportTestSupport.h"
#include "link/RenderSessionTestSupport.h"
#include "link/VistarixAudioRenderer.h"
#include "media/ClipTestSupport.h"
#include "tovcore/UTF.h"

namespace {

using tovcore::utility::Guid;
using Rational = boost::rational<long long>;

// What one responder heard: 0 for a result (its "value" text, if any), or the error code.
struct Heard {
  std::mutex mutex;
  std::vector<int> codes;
  std::vector<std::string> values;
  tovmarshal::Responder Responder() {
    return tovmarshal::Responder(
        [this](const tovcore::serialization::JSONValuePtr& result, int code, const std::u16string&) {
          std::lock_guard<std::mutex> lock(mutex);
          codes.push_back(result ? 0 : code);
          std::string value;
          if (result) {
            const tovcore::serialization::JSONValuePtr v =
                tovcore::serialization::GetVariantInObject(tovcore::serialization::AsObject(*result), "value");
            if (v) value = tovcore::serialization::JSONConvert<std::string>::FromJSON(*v);
          }
          values.push_back(value);
        });
  }
  std::vector<int> Codes() {
    std::lock_guard<std::mutex> lock(mutex);
    return codes;
  }
};

constexpr uint32_t kRate = 48000;
constexpr uint32_t kSampleCount = 2048;  // floats of both channels: 1024 sample frames a block

corvane::AudioRenderOptions Stereo48k() {
  corvane::AudioRenderOptions o;
  o.SetSampleRate(tovmediatypes::FrameRate(tovmediatypes::kFrameRate_Audio48000));
  o.SetAudioChannelLayout({tovmediatypes::kAudioChannel_Left, tovmediatypes::kAudioChannel_Right});
  return o;
}

class ClipExportAudio : public ClipFixture {
 protected:
  void SetUp() override {
    ClipFixture::SetUp();
    processcoordination::InitializeClient();
    corvane::testcontrol::GetScript().sources[u"/media/clip.mov"] = corvane::testcontrol::SourceSpec();
    Recorder opened;
    mClip = OpenClip(u"/media/clip.mov", opened);
    ASSERT_TRUE(opened.WaitFor(1));
    Settle();
    ASSERT_TRUE(mClip->GetSource());
    Vistarix::RenderSessionParams params;
    params.mSource = mExported.record.source;
    params.mProjectFile = mExported.projectFile;
    params.mVideoMedia = params.mAudioMedia = mClip;
    mSession = Vistarix::RenderSession::Make(Vistarix::HostLinkServerPtr(), params, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, nullptr);
  }
  void TearDown() override {
    corvane::testcontrol::SourceGate().Open();
    Vistarix::RenderSession::Delete(mSession);
    Drain();
    ClipFixture::TearDown();
  }
  // Runs what the executor and the link threads have, including what each posts to the other.
  void Drain() {
    for (int i = 0; i < 3; ++i) {
      mExecutor->WaitForAll();
      Settle();
    }
  }
  // Opens the encoder's audio session from `start`; its GUID, or the zero GUID.
  Guid Open(const Rational& start) {
    Heard heard;
    tovmarshal::Responder r = heard.Responder();
    mHandler.CreateAudioRenderingSession(r, tovcore::filesupport::File(mExported.projectFile), mSession->GetGuid(),
                                         Stereo48k(), start, kSampleCount);
    Drain();
    Guid g;
    if (heard.Codes() == std::vector<int>{0}) Guid::Parse(heard.values[0].c_str(), heard.values[0].size(), &g);
    return g;
  }
  void Render(const Guid& session, const Guid& request, Heard& heard) {
    tovmarshal::Responder r = heard.Responder();
    mHandler.RenderAudio(r, session, request);
  }
  static bool There(const Guid& request) {
    return std::filesystem::exists("/dev/shm" + processcoordination::SharedObjectName(request));
  }

  ExportParams mExported;
  boost::shared_ptr<Vistarix::QXClip> mClip;
  Vistarix::RenderSession::Ptr mSession;
  Vistarix::AudioRenderer mHandler;
};

}  // namespace

TEST_F(ClipExportAudio, BlocksFollowOneAnotherFromTheStartAndHoldTheClipsSound) {
  const Guid session = Open(Rational(1, 2));
  ASSERT_FALSE(session.IsNull());
  const int renders = corvane::testcontrol::GetCounters().renderRequests;
  const Guid g[3] = {Guid::CreateUnique(), Guid::CreateUnique(), Guid::CreateUnique()};
  Heard h[3];
  // The blocks are asked for on the executor, which is held until all three came.
  std::promise<void> release;
  std::shared_future<void> held = release.get_future().share();
  mExecutor->Post([held] { held.wait(); });
  for (int i = 0; i < 3; ++i) Render(session, g[i], h[i]);
  EXPECT_EQ(renders, corvane::testcontrol::GetCounters().renderRequests) << "not asked on the message thread";
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(h[i].Codes().empty()) << "answered only once the block is there";
  release.set_value();
  Drain();
  EXPECT_EQ(renders + 3, corvane::testcontrol::GetCounters().renderRequests);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::vector<int>{0}, h[i].Codes());
    const exporttest::PublishedBlock b = exporttest::TakePublished(g[i]);
    ASSERT_EQ(0, b.code);
    ASSERT_EQ(size_t(kSampleCount) * 4, b.bytes.size());
    std::vector<float> floats(kSampleCount);
    std::memcpy(floats.data(), b.bytes.data(), b.bytes.size());
    // Block i starts at 0.5 s (sample 24000) + 1024 i; frames interleave the two channels.
    for (size_t k = 0; k < floats.size(); ++k) {
      const uint64_t sample = 24000 + 1024 * uint64_t(i) + k / 2;
      ASSERT_EQ(corvane::testcontrol::ScriptedToneSample(sample, uint32_t(k % 2), kRate), floats[k]) << "float " << k;
    }
  }
}

TEST_F(ClipExportAudio, ACancelGoesToTheRemoteRendererAndTheExportsEndEndsTheSession) {
  const Guid session = Open(Rational(0));
  ASSERT_FALSE(session.IsNull());
  tovcore::threads::Gate& answers = corvane::testcontrol::SourceGate();
  const int cancels = corvane::testcontrol::GetCounters().cancelRequests;

  // Cancelled while the remote renderer works on it: nothing is published.
  answers.Close();
  const Guid cancelled = Guid::CreateUnique();
  Heard hCancelled;
  Render(session, cancelled, hCancelled);
  mExecutor->WaitForAll();
  mHandler.CancelAudioRender(session, cancelled);
  EXPECT_EQ(cancels + 1, corvane::testcontrol::GetCounters().cancelRequests);

  // The export goes while another block is at the remote renderer.
  const Guid inFlight = Guid::CreateUnique();
  Heard hInFlight;
  Render(session, inFlight, hInFlight);
  mExecutor->WaitForAll();
  mSession->Close();
  Vistarix::RenderSession::Delete(mSession);
  EXPECT_EQ(cancels + 2, corvane::testcontrol::GetCounters().cancelRequests) << "the export's end cancels it there";
  answers.Open();
  Drain();
  EXPECT_FALSE(There(cancelled));
  EXPECT_FALSE(There(inFlight));
  EXPECT_LE(hCancelled.Codes().size(), 1u) << "answered at most once";
  Heard later;
  Render(session, Guid::CreateUnique(), later);
  EXPECT_EQ(std::vector<int>{-1}, later.Codes()) << "the session ended with its export";
  EXPECT_EQ(0u, mHandler.SessionCount());
}
