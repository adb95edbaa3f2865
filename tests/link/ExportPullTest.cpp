// An export pulled as the encoder pulls it, from the outside: a slideshow
// document (a photo over a bed of music) is exported through the C
// interface, and a client on loopback asks the engine's link server for
// frames and audio blocks with pipelined requests, then opens each block by
// its request GUID alone, as a process that shares nothing with the engine
// but the names would.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "corvane/ProcessCoordination.h"
#include "link/RenderSessionTestSupport.h"
#include "link/ServerImpl.h"
#include "link/WireTestUtil.h"
#include "support/MediaFixtures.h"
#include "tovcore/UTF.h"
#include "tovmarshal/MarshalTestSupport.h"
#include "tovmediatypes/VideoFrameHeader.h"

namespace {

namespace fs = std::filesystem;
using namespace tovcore::serialization;
using tovcore::filesupport::File;
using tovcore::utility::Guid;
using Rational = boost::rational<long long>;

// Exports a small slideshow through the C entry point, then acts as the encoder over a loopback
// connection and compares the resulting pixels and samples with known values. Setup goes in
// dependency order: scripted sources, engine start, document, render session, server, client;
// teardown releases the client and server first, then the session and the document. Answers to
// render requests carry no media, only success, and the data is fetched from shared memory by the
// GUID the client chose. Requests are sent in pairs before either answer is awaited, which
// exercises the pipelining.
constexpr int kWidth = 64, kHeight = 36;
// The photo's colour, as the frame holds it (B, G, R).
constexpr uint8_t kPhoto[3] = {0x28, 0x78, 0xC8};
// One audio block is therefore 1024 * 2 = 2048 floats, or 8192 bytes.
constexpr uint32_t kRate = 48000, kChannels = 2, kBlockFrames = 1024;

// The layer names its photo as $photo, which the segment's parameters bind to the real path. Both
// paths are pasted in unescaped, so they must not contain quotes or backslashes.
std::string Document(const fs::path& photo, const fs::path& music) {
  return R"({
    "bounds": {"width": 64, "height": 36},
    "layertree_map": {"6F1C2A9E-3B7D-4E5A-9C21-0D4B8E7F1A23": {
      "bounds": {"width": 64, "height": 36}, "position": {"x": 32, "y": 18},
      "sublayers": [{"bounds": {"width": 64, "height": 36}, "position": {"x": 32, "y": 18},
                     "contents": {"type": "photo", "asset": "$photo"}}]}},
    "section": {
      "audio": {"volume": 1.0, "contents": {"type": "audio", "asset": ")" +
         music.string() + R"("}},
      "segments": [{"beginTime": 0, "duration": 2, "layerTree": "6F1C2A9E-3B7D-4E5A-9C21-0D4B8E7F1A23",
                    "parameters": {"$photo": ")" +
         photo.string() + R"("}}]}})";
}

// The wire forms of what the encoder sends.
JSONValuePtr Params(std::vector<JSONValuePtr> values) {
  // Arguments are positional, so callers must list the values in the order the operation expects.
  JSONValuePtr array = NewArray();
  for (const JSONValuePtr& v : values) AppendToArray(*array, v);
  return array;
}
// The static type of the argument picks the converter, which is why call sites cast to the type
// they want on the wire.
template <class T>
JSONValuePtr W(const T& value) {
  return JSONConvert<T>::ToJSON(value);
}

// The photo is made once for the suite, while the engine, document, export, server and client are
// rebuilt for each test.
class ExportPull : public SessionFixture {
 protected:
  // The process id in the folder name keeps concurrent test runs from sharing or deleting each
  // other's media.
  static void SetUpTestSuite() {
    sMedia = fs::temp_directory_path() / ("vx-exportpull-" + std::to_string(::getpid()));
    fs::create_directories(sMedia);
    // The colour is given as RGB C8 78 28, the reverse byte order of kPhoto.
    ASSERT_TRUE(MakeMedia("-f lavfi -i color=c=0xC87828:s=64x36 -frames:v 1 -pix_fmt rgb24", sMedia / "photo.png"));
  }
  static void TearDownTestSuite() {
    // With an error code passed, a failed removal is ignored instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(sMedia, ec);
  }
  void SetUp() override {
    SessionFixture::SetUp();
    Script().mediaLink = corvane::MediaLinkKind::kScripted;
    corvane::testcontrol::SourceSpec music;
    // Nothing here writes music.wav: the script entry describes it as two seconds of sound without
    // video. Its key must be the same path that goes into the document.
    music.hasVideo = false;
    music.duration = corvane::RationalTime(2);
    Script().sources[tovcore::UTF8to16((sMedia / "music.wav").string())] = music;
    ASSERT_TRUE(Start(&mInfo, nullptr));
    Settle();
    ASSERT_TRUE(processcoordination::IsClientInitialized());

    // The text and the recorder are locals whose addresses go to the engine, so the wait for the
    // read to finish has to happen before this function returns.
    const std::string text = Document(sMedia / "photo.png", sMedia / "music.wav");
    Recorder read;
    // The result is the document's handle returned as an integer, and the text's size travels in a
    // pointer-sized argument.
    mSequence = reinterpret_cast<void*>(
        Vistarix::VistaroFunctionImpl(kQXOpenTamuFileFromMemory, nullptr, const_cast<char*>(text.data()),
                                      reinterpret_cast<void*>(uintptr_t(text.size())), &Recorder::Proc, &read));
    ASSERT_TRUE(mSequence && read.WaitFor(1));
    ASSERT_EQ(read.Notes()[0].status, uint32_t(kQXSuccess));

    // One document supplies both the pictures and the sound of the export.
    mParams.record.videoMedia = mParams.record.audioMedia = mSequence;
    mParams.record.source.frameRect = {0, 0, kWidth, kHeight};
    QXRenderSessionCallbacks callbacks = mHost.Callbacks();
    ASSERT_EQ(
        Vistarix::VistaroFunctionImpl(kQXNewRenderSession, nullptr, &mParams.Record(), &callbacks, nullptr, &mHost),
        0u);
    Settle();
    // Exactly one creation report with status 0 is accepted; a second report would fail as well.
    ASSERT_EQ(mHost.CreatedStatuses(), std::vector<int32_t>{0});

    mServer = boost::make_shared<Vistarix::ServerImpl>(u"Vistarix Test Server",
                                                       Vistarix::SourceTypeMap{{u"slideshow", u"slideshow"}});
    // The port is taken from the running server, so the test does not depend on a fixed one being
    // free.
    const auto endpoint = mServer->GetEndpoint();
    mClient = tovmarshal::RPCClient::Connect(endpoint.mAddress, endpoint.mPort);
    ASSERT_TRUE(mClient);
  }
  void TearDown() override {
    mClient.reset();
    mServer.reset();
    // Teardown also runs after an assertion in SetUp has returned early, hence the checks for a
    // missing session or document. The session goes before the document it renders.
    if (void* handle = mHost.Handle()) Vistarix::VistaroFunctionImpl(kQXFreeRenderSession, handle, 0, 0, 0, 0);
    if (mSequence) Vistarix::VistaroFunctionImpl(kQXFreeSequence, mSequence, 0, 0, 0, 0);
    Settle();
    SessionFixture::TearDown();
  }

  // Sends a request without waiting; its answer comes later.
  std::future<marshaltest::Answer> Send(const std::string& operation, const JSONValuePtr& params) {
    // Both callbacks share the promise, and whichever is called fulfils it; a second call would
    // throw, because a promise can be set once.
    auto promise = std::make_shared<std::promise<marshaltest::Answer>>();
    mClient->SendRequest(
        BuildCall(("com.quenra.corvane." + operation).c_str(), params),
        [promise](const JSONValuePtr& r, int64_t) {
          marshaltest::Answer a;
          a.ok = true;
          a.result = r;
          promise->set_value(a);
        },
        [promise](int code, const std::u16string& text, int64_t) {
          marshaltest::Answer a;
          a.code = code;
          a.text = text;
          promise->set_value(a);
        },
        0);
    // Taking the future after sending is fine even when the answer has already arrived, since the
    // shared state keeps it.
    return promise->get_future();
  }
  static std::string Describe(std::future<marshaltest::Answer>& f) {
    // A lost answer turns into a readable mismatch after a bounded wait instead of hanging the
    // test.
    if (f.wait_for(marshaltest::kGuard) != std::future_status::ready) return "no answer";
    // This consumes the future, so each one can be described only once.
    const marshaltest::Answer a = f.get();
    return a.ok ? "ok " + linktest::Text(a.result)
                : "error " + std::to_string(a.code) + " " + tovcore::UTF16to8(a.text);
  }
  // The block of a request as another process finds it, with why not.
  static processcoordination::BinaryReferencePtr Open(const Guid& request, std::string& why) {
    int32_t error = 0;
    processcoordination::BinaryReferencePtr block = processcoordination::OpenCompletedBinaryData(request, &error, &why);
    // The code is added only when there is no block and an error was reported.
    if (!block && error) why += " (code " + std::to_string(error) + ")";
    return block;
  }

  static fs::path sMedia;
  // Stays null until the document opens, which the teardown relies on.
  void* mSequence = nullptr;
  ExportParams mParams;
  ExportHost mHost;
  boost::shared_ptr<Vistarix::ServerImpl> mServer;
  boost::shared_ptr<tovmarshal::RPCClient> mClient;
};
fs::path ExportPull::sMedia;

TEST_F(ExportPull, FramesAndAudioBlocksAreFoundByTheirRequestGUIDs) {
  const File project(mParams.projectFile);
  const Guid source = mParams.Guid();

  // Two frames in flight at once, as the encoder pipelines them.
  const Guid frames[2] = {Guid::CreateUnique(), Guid::CreateUnique()};
  // Both times lie inside the two-second segment, 31/30 being about 1.03 s, so both frames must
  // show the same photo.
  const Rational times[2] = {Rational(1, 2), Rational(31, 30)};
  std::future<marshaltest::Answer> frameAnswers[2];
  for (int i = 0; i < 2; ++i)
    frameAnswers[i] =
        Send("RenderVideo", Params({W(project), W(source), W(frames[i]), W(times[i]), linktest::J("{}")}));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    ASSERT_EQ(Describe(frameAnswers[i]), "ok {}");
    std::string why;
    const processcoordination::BinaryReferencePtr block = Open(frames[i], why);
    ASSERT_TRUE(block) << why;
    // After the header come 64 * 36 * 4 = 9216 bytes, which leaves no room for row padding.
    ASSERT_EQ(block->Size(), tovmediatypes::VideoFrameHeader::kSize + uint64_t(kWidth) * kHeight * 4);
    const auto* base = static_cast<const uint8_t*>(block->MapIntoCurrentProcess());
    const auto* header = reinterpret_cast<const tovmediatypes::VideoFrameHeader*>(base);
    EXPECT_EQ(header->boundsRight, kWidth);
    EXPECT_EQ(header->boundsBottom, kHeight);
    const uint8_t* pixels = base + tovmediatypes::VideoFrameHeader::kSize;
    // Mismatches are counted so that a wrong picture gives one failure, not thousands. Each colour
    // channel may be off by up to 2, and the fourth byte is not compared.
    int wrong = 0;
    for (int p = 0; p < kWidth * kHeight; ++p)
      for (int c = 0; c < 3; ++c) wrong += std::abs(int(pixels[4 * p + c]) - int(kPhoto[c])) > 2;
    EXPECT_EQ(wrong, 0) << "first pixel " << int(pixels[0]) << " " << int(pixels[1]) << " " << int(pixels[2]);
  }

  // An audio session of the export at 48 kHz, another rate than the
  // document's own, then two blocks in flight at once.
  ASSERT_NE(Vistarix::RenderSession::Get(source)->GetSourceInfo().mAudioSampleRate.GetTicks(), 5292000);
  const JSONValuePtr stereo = linktest::J(
      R"({"audiosamplerate": {"ticksperframe": 5292000},
          "audiochannellayout": [{"channellabel": 1}, {"channellabel": 2}]})");
  std::future<marshaltest::Answer> opened =
      Send("CreateAudioRenderingSession",
           Params({W(project), W(source), stereo, W(Rational(0)), W(uint32_t(kBlockFrames * kChannels))}));
  // Calling get() directly would block without limit if no answer came.
  ASSERT_EQ(opened.wait_for(marshaltest::kGuard), std::future_status::ready);
  const marshaltest::Answer session = opened.get();
  ASSERT_TRUE(session.ok) << tovcore::UTF16to8(session.text);
  const JSONValuePtr value = GetVariantInObject(AsObject(*session.result), "value");
  ASSERT_TRUE(value);
  const std::string sessionText = JSONConvert<std::string>::FromJSON(*value);
  Guid audioSession;
  // The session GUID arrives as text and has to be parsed before it can go into the audio
  // requests.
  ASSERT_TRUE(Guid::Parse(sessionText.data(), sessionText.size(), &audioSession)) << sessionText;

  // Audio requests carry no time. The session advances by itself, so the order of sending decides
  // which part of the music each GUID receives.
  const Guid blocks[2] = {Guid::CreateUnique(), Guid::CreateUnique()};
  std::future<marshaltest::Answer> blockAnswers[2];
  for (int i = 0; i < 2; ++i) blockAnswers[i] = Send("RenderAudio", Params({W(audioSession), W(blocks[i])}));
  std::vector<float> heard;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("block " + std::to_string(i));
    ASSERT_EQ(Describe(blockAnswers[i]), "ok {}");
    std::string why;
    const processcoordination::BinaryReferencePtr block = Open(blocks[i], why);
    ASSERT_TRUE(block) << why;
    ASSERT_EQ(block->Size(), uint64_t(kBlockFrames) * kChannels * 4);
    const auto* floats = static_cast<const float*>(block->MapIntoCurrentProcess());
    // The samples are copied because the block is released at the end of each pass, while the
    // comparison needs both blocks together.
    heard.insert(heard.end(), floats, floats + kBlockFrames * kChannels);
  }
  // The two blocks are the music's first 2048 sample frames, interleaved
  // and in order, at full volume.
  int wrong = 0;
  // The index runs across the block border: sample frame 1024 is the first of the second block, at
  // float 2048. A gap, repeat or swap there would show as mismatches.
  for (uint32_t s = 0; s < 2 * kBlockFrames; ++s)
    for (uint32_t c = 0; c < kChannels; ++c)
      wrong += std::fabs(heard[s * kChannels + c] - corvane::testcontrol::ScriptedToneSample(s, c, kRate)) > 1e-4f;
  // Float 2 is channel 0 of sample frame 1, since two channels are interleaved.
  EXPECT_EQ(wrong, 0) << "sample 1: " << heard[2] << " against "
                      << corvane::testcontrol::ScriptedToneSample(1, 0, kRate);

  // Each name was opened and went with it: nothing is left for the session to clean up.
  for (const Guid& g : {frames[0], frames[1], blocks[0], blocks[1]})
    EXPECT_FALSE(fs::exists("/dev/shm" + processcoordination::SharedObjectName(g)));
}

}  // namespace
