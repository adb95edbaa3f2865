// The audio render handler on a sequence export: sessions checked as a
// peer may send them, blocks that are the exact mix of the tracks,
// interleaved, consecutive also when requests overlap, duplicates and
// cancels answered once, and silence for a sequence without tracks.
#include "link/ExportTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/KroffTypes.h"
#include "corvane/ProcessCoordination.h"
#include "link/RenderSession.h"
#include "link/VistarixAudioRenderer.h"
#include "render/SequenceRenderSession.h"
#include "render/SessionTestSupport.h"
#include "tovcore/UTF.h"

using namespace Vistarix;
using namespace rendertest;
using tovcore::utility::Guid;

namespace {

// What one responder heard: 0 for a result (its "value" text, if any), or
// the error code and text.
struct Heard {
  std::mutex mutex;
  std::vector<int> codes;
  std::vector<std::string> texts;
  tovmarshal::Responder Responder() {
    return tovmarshal::Responder(
        [this](const tovcore::serialization::JSONValuePtr& result, int code, const std::u16string& text) {
          std::lock_guard<std::mutex> lock(mutex);
          codes.push_back(result ? 0 : code);
          std::string value;
          if (result) {
            const tovcore::serialization::JSONValuePtr v =
                tovcore::serialization::GetVariantInObject(tovcore::serialization::AsObject(*result), "value");
            if (v) value = tovcore::serialization::JSONConvert<std::string>::FromJSON(*v);
          }
          texts.push_back(result ? value : tovcore::UTF16to8(text));
        });
  }
  std::vector<int> Codes() {
    std::lock_guard<std::mutex> lock(mutex);
    return codes;
  }
};

corvane::AudioRenderOptions Stereo48k() {
  corvane::AudioRenderOptions o;
  o.SetSampleRate(tovmediatypes::FrameRate(tovmediatypes::kFrameRate_Audio48000));
  o.SetAudioChannelLayout(std::vector<tovmediatypes::AudioChannelDescription>(2, 0));
  return o;
}

// The floats published under a request, or the generation error's code
// (-100: nothing).
struct Block {
  int code = -100;
  std::vector<float> floats;
};
Block Published(const Guid& request) {
  const exporttest::PublishedBlock p = exporttest::TakePublished(request);
  Block b;
  b.code = p.code;
  b.floats.resize(p.bytes.size() / 4);
  if (!b.floats.empty()) std::memcpy(b.floats.data(), p.bytes.data(), b.floats.size() * 4);
  return b;
}

class AudioRender : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    processcoordination::InitializeClient();
    mOptions = boost::make_shared<TestRenderOptions>(true);
    mOptions->mOnCreate = [this](TestClipRenderer& r, ClipEntry&) {
      auto a = boost::make_shared<ManualAudioRenderer>(2, 32768);
      a->renders.mSynchronous = mSynchronous;
      mRenderers.push_back(a);
      r.SetAudio(a);
    };
    mHandler.SetSessionMaker([this](const boost::shared_ptr<QXSequence>& s, const corvane::AudioRenderOptions&,
                                    uint32_t count) -> boost::shared_ptr<SequenceRenderSession> {
      return AudioSequenceRenderSession::Create({}, s, mOptions, true, count);
    });
  }
  void TearDown() override {
    for (const RenderSession::Ptr& s : mSessions) RenderSession::Delete(s);
    SessionFixture::TearDown();
  }
  // An export session whose audio is the fixture's sequence (or none).
  Guid Export(bool audio = true) {
    RenderSessionParams params = exporttest::ExportSessionParams();
    if (audio) params.mAudioMedia = mSequence;
    mSessions.push_back(exporttest::MakeExportSession(params));
    return mSessions.back()->GetGuid();
  }
  // Opens an audio session; its GUID, or the zero GUID with the answer in `heard`.
  Guid Open(const Guid& exportGuid, const corvane::AudioRenderOptions& options, uint32_t count, Heard& heard,
            boost::rational<long long> start = 0) {
    tovmarshal::Responder r = heard.Responder();
    mHandler.CreateAudioRenderingSession(r, tovcore::filesupport::File(), exportGuid, options, start, count);
    Guid g;
    if (heard.Codes() == std::vector<int>{0})
      tovcore::utility::Guid::Parse(heard.texts[0].c_str(), heard.texts[0].size(), &g);
    return g;
  }
  void Render(const Guid& session, const Guid& request, Heard& heard) {
    tovmarshal::Responder r = heard.Responder();
    mHandler.RenderAudio(r, session, request);
  }
  // Two music tracks of 10 s each: the mix is twice the renderers' samples.
  void TwoTracks() {
    Add(Track("music"), ClipRecord(0, 0, 10000), kQXClipEntryAudio, "a");
    Add(Track("voice"), ClipRecord(0, 0, 10000), kQXClipEntryAudio, "b");
  }

  bool mSynchronous = true;
  boost::shared_ptr<TestRenderOptions> mOptions;
  std::vector<boost::shared_ptr<ManualAudioRenderer>> mRenderers;
  std::vector<RenderSession::Ptr> mSessions;
  AudioRenderer mHandler;
};

}  // namespace

TEST_F(AudioRender, SessionsArePeerInputAndAreCheckedBeforeAnythingIsMade) {
  TwoTracks();
  const Guid exportGuid = Export();
  const Guid silent = Export(false);
  const Guid nobody = Guid::CreateUnique();
  corvane::AudioRenderOptions noChannels = Stereo48k(), unsetRate = Stereo48k(), zeroRate = Stereo48k();
  noChannels.SetAudioChannelLayout({});
  unsetRate.SetSampleRate(tovmediatypes::FrameRate());
  zeroRate.SetSampleRate(tovmediatypes::FrameRate(0));
  struct Row {
    const char* what;
    Guid exportGuid;
    corvane::AudioRenderOptions options;
    uint32_t count;
    boost::rational<long long> start;
    std::string text;  // the start of the error text
  } rows[] = {
      {"no such export", nobody, Stereo48k(), 8192, 0,
       "There is no render session with ID of " + nobody.ToUTF8String()},
      {"an export without audio", silent, Stereo48k(), 8192, 0, "No audio for source " + silent.ToUTF8String()},
      {"no channels", exportGuid, noChannels, 8192, 0, "Invalid audio render options: channel count 0"},
      {"an unset sample rate", exportGuid, unsetRate, 8192, 0, "Invalid audio render options: sample duration"},
      {"a zero sample duration", exportGuid, zeroRate, 8192, 0, "Invalid audio render options: sample duration"},
      {"a block of 16 GiB", exportGuid, Stereo48k(), 0xFFFFFFFFu, 0, "Invalid audio render options: sample count"},
      {"less than a sample per channel", exportGuid, Stereo48k(), 1, 0, "Invalid audio render options: sample count"},
      {"a start beyond any position", exportGuid, Stereo48k(), 8192, boost::rational<long long>(INT64_MAX / 2, 1),
       "Invalid audio render options: start time"},
  };
  for (const Row& r : rows) {
    Heard heard;
    EXPECT_TRUE(Open(r.exportGuid, r.options, r.count, heard, r.start).IsNull()) << r.what;
    ASSERT_EQ(std::vector<int>{-1}, heard.Codes()) << r.what;
    EXPECT_EQ(0u, heard.texts[0].rfind(r.text, 0)) << r.what << ": " << heard.texts[0];
  }
  EXPECT_EQ(0u, mHandler.SessionCount());
  Heard unknown;
  Render(nobody, Guid::CreateUnique(), unknown);
  EXPECT_EQ(std::vector<int>{-1}, unknown.Codes()) << "a block of no session is answered";
}

TEST_F(AudioRender, OverlappingRequestsGetConsecutiveBlocksOfTheExactMix) {
  TwoTracks();
  Heard opened;
  const Guid session = Open(Export(), Stereo48k(), 8192, opened, boost::rational<long long>(1, 2));
  ASSERT_FALSE(session.IsNull());
  EXPECT_EQ(36u, opened.texts[0].size());
  // Three requests in flight at once, and a duplicate of the first. The
  // executor is held until all four have arrived, so the first is still
  // pending when its duplicate comes, however fast the tracks answer.
  std::promise<void> release;
  std::shared_future<void> held = release.get_future().share();
  mExecutor->Post([held] { held.wait(); });
  const Guid g[3] = {Guid::CreateUnique(), Guid::CreateUnique(), Guid::CreateUnique()};
  Heard h[3], duplicate;
  for (int i = 0; i < 3; ++i) Render(session, g[i], h[i]);
  Render(session, g[0], duplicate);
  EXPECT_EQ(std::vector<int>{0}, duplicate.Codes()) << "answered at once";
  release.set_value();
  Settle();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::vector<int>{0}, h[i].Codes());
    const Block b = Published(g[i]);
    ASSERT_EQ(0, b.code);
    ASSERT_EQ(8192u, b.floats.size()) << "4096 samples of 2 channels: 32768 bytes";
    // Sample s of channel c of block i starts at 0.5 s (24000) + 4096 i.
    for (size_t k = 0; k < b.floats.size(); ++k) {
      const int64_t s = 24000 + 4096 * i + int64_t(k / 2);
      ASSERT_EQ(2 * AudioValue(s, int(k % 2)), b.floats[k]) << "float " << k;
    }
  }
  EXPECT_EQ(0u, mHandler.PendingCount());
}

TEST_F(AudioRender, ACancelledBlockIsAnsweredAfterItsErrorAndNeverPublished) {
  mSynchronous = false;
  TwoTracks();
  Heard opened;
  const Guid session = Open(Export(), Stereo48k(), 8192, opened);
  const Guid request = Guid::CreateUnique();
  Heard heard;
  Render(session, request, heard);
  Settle();
  ASSERT_EQ(1u, mHandler.PendingCount()) << "the first track's audio has not come";
  EXPECT_TRUE(heard.Codes().empty());
  mHandler.CancelAudioRender(session, request);
  EXPECT_EQ(-6, Published(request).code);
  EXPECT_EQ(std::vector<int>{0}, heard.Codes());
  // The track's audio comes late: nothing more is mixed, published or answered.
  for (const auto& r : mRenderers) r->renders.AnswerNext();
  Settle();
  for (const auto& r : mRenderers) EXPECT_EQ(0u, r->renders.PendingCount()) << "the second track was never asked";
  EXPECT_EQ(-100, Published(request).code);
  mHandler.CancelAudioRender(session, request);
  EXPECT_EQ(std::vector<int>{0}, heard.Codes());
}

TEST_F(AudioRender, ASequenceWithoutTracksGivesSilence) {
  Heard opened;
  const Guid session = Open(Export(), Stereo48k(), 8192, opened);
  ASSERT_FALSE(session.IsNull());
  const Guid request = Guid::CreateUnique();
  Heard heard;
  Render(session, request, heard);
  Settle();
  EXPECT_EQ(std::vector<int>{0}, heard.Codes());
  const Block b = Published(request);
  ASSERT_EQ(0, b.code);
  EXPECT_EQ(std::vector<float>(8192, 0.0f), b.floats);
  mHandler.DisposeAudioRenderingSession(session);
  Heard gone;
  Render(session, Guid::CreateUnique(), gone);
  EXPECT_EQ(std::vector<int>{-1}, gone.Codes());
}

// Cancelling or deleting an export ends its audio sessions: a block still
// mixing is answered after its -6 and nothing more of it is mixed, the
// session is refused from then on, and a new one is not opened. Deleting
// unlinks every block of the export that nobody took.
TEST_F(AudioRender, AnExportsEndEndsItsAudioSessions) {
  mSynchronous = false;
  TwoTracks();
  const auto there = [](const Guid& g) {
    return std::filesystem::exists("/dev/shm" + processcoordination::SharedObjectName(g));
  };
  enum End { kCancel, kDelete };
  struct Row {
    const char* what;
    End end;
  } rows[] = {{"the host cancels", kCancel}, {"the host frees", kDelete}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Heard opened;
    const Guid exportGuid = Export();
    const RenderSession::Ptr exported = mSessions.back();
    const Guid session = Open(exportGuid, Stereo48k(), 8192, opened);
    ASSERT_FALSE(session.IsNull());
    // One block finished and never read, one still waiting for its first track.
    const Guid done = Guid::CreateUnique(), mixing = Guid::CreateUnique();
    Heard hDone, hMixing;
    Render(session, done, hDone);
    for (int track = 0; track < 2; ++track) {
      Settle();
      for (const auto& renderer : mRenderers) renderer->renders.AnswerNext();
    }
    Settle();
    ASSERT_EQ(std::vector<int>{0}, hDone.Codes());
    Render(session, mixing, hMixing);
    Settle();
    ASSERT_EQ(1u, mHandler.PendingCount());

    exported->Close();  // as the host's cancel and free do first
    if (r.end == kCancel)
      RenderSession::Cancel(exported);
    else
      RenderSession::Delete(exported);
    EXPECT_EQ(0u, mHandler.PendingCount());
    EXPECT_EQ(std::vector<int>{0}, hMixing.Codes()) << "answered once, after its error";
    for (const auto& renderer : mRenderers) renderer->renders.AnswerNext();
    Settle();
    EXPECT_EQ(std::vector<int>{0}, hMixing.Codes());
    Heard later, reopened;
    Render(session, Guid::CreateUnique(), later);
    EXPECT_EQ(std::vector<int>{-1}, later.Codes()) << "the session ended with its export";
    EXPECT_TRUE(Open(exportGuid, Stereo48k(), 8192, reopened).IsNull());
    EXPECT_EQ(0u, mHandler.SessionCount());
    if (r.end == kCancel) {
      EXPECT_TRUE(there(done));
      EXPECT_EQ(-6, Published(mixing).code);
      RenderSession::Delete(exported);
    }
    EXPECT_FALSE(there(done)) << "the block nobody read goes with the export";
    EXPECT_FALSE(there(mixing));
    mRenderers.clear();
  }
}
