// The encoder's frame requests at the video render handler: every outcome
// in shared memory under the request GUID, each stored request answered
// exactly once, duplicates and cancels, and a deleted session's requests.
// Sessions here have no video media, so the host renders the frames.
#include "link/ExportTestSupport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/KroffTypes.h"
#include "base/SessionServices.h"
#include "corvane/ProcessCoordination.h"
#include "link/PublishedBlocks.h"
#include "link/RenderSession.h"
#include "link/VistarixVideoRenderer.h"
#include "media/KroffVideoFrame.h"
#include "model/QXFrameHeader.h"
#include "render/TestRenderers.h"
#include "tovcore/Threads.h"
#include "tovcore/UTF.h"

using namespace Vistarix;
using tovcore::utility::Guid;

namespace {

// The answers one responder got.
struct Answers {
  // Held by the callback and by Codes(), so answers may arrive on one thread while the test reads
  // them on another.
  std::mutex mutex;
  std::vector<int> codes;  // 0 for a result
  std::vector<std::string> texts;

  // The returned responder keeps a pointer to this object, so the Answers must outlive it and
  // whatever request holds on to it. A result is stored as 0 whatever code came with it, an error
  // under its own code. Comparing the codes with {0} therefore checks two things at once: exactly
  // one answer came, and it was a result.
  tovmarshal::Responder Responder() {
    return tovmarshal::Responder(
        [this](const tovcore::serialization::JSONValuePtr& result, int code, const std::u16string& text) {
          std::lock_guard<std::mutex> lock(mutex);
          codes.push_back(result ? 0 : code);
          texts.push_back(tovcore::UTF16to8(text));
        });
  }
  // Returns a copy made under the lock, so the caller compares a snapshot that a later answer
  // cannot change.
  std::vector<int> Codes() {
    std::lock_guard<std::mutex> lock(mutex);
    return codes;
  }
};

// What lies in shared memory under a request: nothing (-100), a generation
// error's code, or 0 and the payload size of a completed block.
struct Outcome {
  int code = -100;
  uint64_t size = 0;
  std::vector<uint8_t> pixels;  // of a completed frame, after its header
};
// Takes the block rather than just looking at it: a second call for the same request gives -100,
// which the tests use to show that no further outcome followed. For the 4 x 2 frames here the size
// is 160, so pixels gets the 32 bytes after the header. A block of 128 bytes or fewer leaves
// pixels empty.
Outcome Published(const Guid& request) {
  const exporttest::PublishedBlock b = exporttest::TakePublished(request);
  Outcome o;
  o.code = b.code;
  o.size = b.bytes.size();
  if (o.size > 128) o.pixels.assign(b.bytes.begin() + 128, b.bytes.end());
  return o;
}

// The host's frame requests and cancels.
struct Host {
  // Guards both vectors while the callbacks fill them. The tests read the requests without it,
  // after waiting for the executor.
  std::mutex mutex;
  std::vector<QXVideoRenderRequestInfo> requests;
  std::vector<_QXGUID> cancels;
  // A plain static function, because the session takes a callback and an untyped pointer; r is the
  // Host that was given to MakeExportSession.
  static void Request(QXVideoRenderRequestInfo info, void* r) {
    auto* h = static_cast<Host*>(r);
    std::lock_guard<std::mutex> lock(h->mutex);
    h->requests.push_back(info);
  }
  // Keeps the second GUID, that of the request. The first one is ignored.
  static void Cancel(_QXGUID, _QXGUID request, void* r) {
    auto* h = static_cast<Host*>(r);
    std::lock_guard<std::mutex> lock(h->mutex);
    h->cancels.push_back(request);
  }
};

// Four pixels of four bytes make the 16-byte rows, and two rows make 32 bytes of pixels. The
// pixels are not filled in here, so tests that publish this frame check its size and code but not
// its contents.
boost::shared_ptr<VideoFrame> SmallFrame() {
  QXVideoFrameInfo info{};
  info.pixelProperties = ConvertPixelProperties(tovmediatypes::kPixelFormat_BGRA_4444_8u.properties);
  info.bounds = QXRect{0, 0, 4, 2};
  info.rowBytes = 16;
  info.pixelAspectNumerator = info.pixelAspectDenominator = 1;
  return boost::shared_ptr<VideoFrame>(VideoFrame::Make(info));
}

// A session without video media: its frames come from the host.
RenderSession::Ptr HostRenderedSession(Host* host) {
  // The session keeps the raw host pointer for its callbacks, so the Host must live longer than
  // the session. The fixture ensures this by dropping the session in TearDown, while mHost is
  // still a live member.
  return exporttest::MakeExportSession(exporttest::ExportSessionParams(), &Host::Request, &Host::Cancel, host);
}

class VideoFrames : public ::testing::Test {
 protected:
  // The order matters: the test's executor is installed before the session is created, so the
  // session's work runs where WaitForAll can wait for it.
  void SetUp() override {
    processcoordination::InitializeClient();
    mExecutor = tovcore::threads::CreateAsyncThreadedExecutor("Kroff render thread", 1, 3);
    SetSessionExecutorForTesting(mExecutor);
    mSession = HostRenderedSession(&mHost);
  }
  // Drains the executor before the session goes, so no posted task still uses mSession once it is
  // reset. The executor is then uninstalled before the fixture's own reference to it is dropped.
  void TearDown() override {
    mExecutor->WaitForAll();
    RenderSession::Delete(mSession);
    mSession.reset();
    SetSessionExecutorForTesting(tovcore::threads::AsyncThreadedExecutorPtr());
    mExecutor.reset();
  }
  // Sends a request for the session and lets its frame task run.
  void Request(const Guid& request, Answers& answers, const Guid* source = nullptr) {
    tovmarshal::Responder r = answers.Responder();
    // Without a source the request names the fixture's session; a test passes another GUID to name
    // a session that does not exist.
    mHandler.RenderVideo(r, tovcore::filesupport::File(), source ? *source : mSession->GetGuid(), request,
                         boost::rational<long long>(1, 2), corvane::VideoRenderOptions());
    // After this wait the host's request list and the pending count are settled, so the tests can
    // check them without a race.
    mExecutor->WaitForAll();
  }
  // Publishes from the executor's thread and waits, so the outcome is in place on return. The
  // lambda copies the parameters, status and frame but reaches mSession through the fixture, so
  // mSession must not be null, even after the session was deleted.
  void Publish(const Guid& request, QXStatusEnum status, boost::shared_ptr<VideoFrame> frame) {
    QXPublishFrameParams p{};
    p.request = ConvertGUID(request);
    mExecutor->Post([=] { mSession->PublishRenderedFrame(p, status, frame); });
    mExecutor->WaitForAll();
  }

  tovcore::threads::AsyncThreadedExecutorPtr mExecutor;
  Host mHost;
  RenderSession::Ptr mSession;
  VideoRenderer mHandler;
};

}  // namespace

// The rows share one session and one host, so each row has to leave them as the next one expects:
// the host's lists empty, nothing pending, and a session that still takes requests.
TEST_F(VideoFrames, EachOutcomeIsPublishedThenAnsweredOnce) {
  enum Action { kPublishFrame, kPublish2, kPublish1, kPublish0WithoutFrame, kEncoderCancels, kClosed, kDeleted };
  struct Row {
    const char* what;
    Action action;
    int published;  // the code under the request GUID (0: a completed frame)
  } rows[] = {
      {"the host's frame", kPublishFrame, 0},
      {"host status 2 is a cancel", kPublish2, -6},
      {"another host status is a failure", kPublish1, -1},
      {"status 0 without a frame is a failure, not a success", kPublish0WithoutFrame, -1},
      {"the encoder cancels", kEncoderCancels, -6},
      {"closed before the frame task ran", kClosed, -6},
      // Its -6 goes with the session, like every block nobody took.
      {"the session is deleted while the host renders", kDeleted, -100},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const Guid request = Guid::CreateUnique();
    Answers answers;
    // Closing comes before the request, so this row is over by the time Request returns: the host
    // is not asked, nothing stays pending, and the answer may already be there.
    if (r.action == kClosed) mSession->Close();
    Request(request, answers);
    EXPECT_EQ(r.action == kClosed ? 0u : 1u, mHost.requests.size());
    // The closed row has no request to look at, and back() on an empty vector is undefined.
    if (!mHost.requests.empty()) {
      EXPECT_EQ(request, ConvertGUID(mHost.requests.back().request));
      EXPECT_EQ(mSession->GetGuid(), ConvertGUID(mHost.requests.back().session));
    }
    EXPECT_EQ(r.action == kClosed ? 0u : 1u, mHandler.PendingCount());
    EXPECT_TRUE(answers.Codes().empty() || r.action == kClosed) << "no answer before the outcome";
    switch (r.action) {
      case kPublishFrame:
        Publish(request, kQXSuccess, SmallFrame());
        break;
      case kPublish2:
        Publish(request, kQXCancelled, nullptr);
        break;
      case kPublish1:
        Publish(request, kQXFailure, nullptr);
        break;
      case kPublish0WithoutFrame:
        Publish(request, kQXSuccess, nullptr);
        break;
      case kEncoderCancels:
        mHandler.CancelVideoRender(request);
        break;
      case kClosed:
        break;
      case kDeleted:
        // Deletes the session but keeps the pointer, because the late Publish below still calls
        // through mSession.
        RenderSession::Delete(mSession);
        break;
    }
    const Outcome o = Published(request);
    EXPECT_EQ(r.published, o.code);
    if (r.action == kPublishFrame) {
      // A 128-byte header plus 4 pixels x 4 bytes x 2 rows, 160 bytes in all.
      EXPECT_EQ(128u + 4 * 4 * 2, o.size);
    }
    // The answer is a plain result even for rows that end in -1 or -6: it says that the request is
    // finished, and the code in shared memory says how.
    EXPECT_EQ(std::vector<int>{0}, answers.Codes());
    EXPECT_EQ(0u, mHandler.PendingCount());
    // Whatever comes late finds nothing: no second outcome, no second answer.
    Publish(request, kQXSuccess, SmallFrame());
    mHandler.CancelVideoRender(request);
    EXPECT_EQ(-100, Published(request).code);
    EXPECT_EQ(std::vector<int>{0}, answers.Codes());
    // The host hears of a cancel when the encoder cancels a pending request, and once at that. The
    // late cancel above adds none, and neither does closing or deleting the session.
    EXPECT_EQ(r.action == kEncoderCancels ? 1u : 0u, mHost.cancels.size());
    // The counts above are absolute, so the shared host has to start the next row empty.
    mHost.requests.clear();
    mHost.cancels.clear();
    // A closed or deleted session takes no further requests, so the next row gets a new one with
    // the same host.
    if (r.action == kDeleted || r.action == kClosed) mSession = HostRenderedSession(&mHost);
  }
}

// Covers the two requests that are not stored. They are answered differently: an unknown session
// gives an error in the answer itself, a duplicate gives a plain result.
TEST_F(VideoFrames, AnUnknownSessionIsRefusedAndADuplicateAnsweredAtOnce) {
  Answers unknown;
  const Guid nobody = Guid::CreateUnique();
  const Guid request = Guid::CreateUnique();
  Request(request, unknown, &nobody);
  EXPECT_EQ(std::vector<int>{-1}, unknown.Codes());
  EXPECT_EQ("There is no render session with ID of " + nobody.ToUTF8String(), unknown.texts.at(0));
  // The refusal went out in the answer, so nothing is published under the request as well.
  EXPECT_EQ(-100, Published(request).code);

  Answers first, duplicate;
  Request(request, first);
  // Same GUID while the first request is still pending. The duplicate gets its result at once, and
  // the first keeps waiting for the frame.
  Request(request, duplicate);
  EXPECT_EQ(std::vector<int>{0}, duplicate.Codes());
  EXPECT_TRUE(first.Codes().empty());
  EXPECT_EQ(1u, mHost.requests.size()) << "the duplicate is not stored and asks the host nothing";
  Publish(request, kQXSuccess, SmallFrame());
  EXPECT_EQ(0, Published(request).code);
  EXPECT_EQ(std::vector<int>{0}, first.Codes());
  EXPECT_EQ(std::vector<int>{0}, duplicate.Codes());
}

// Two handlers each hold one request for the same session. An outcome must reach the handler that
// stored the request and leave the other one's pending count alone.
TEST_F(VideoFrames, ARequestIsFinishedByTheHandlerThatStoredIt) {
  // Declared outside the inner block, so the answers outlive the handler whose responder points at
  // them.
  Answers a, b;
  const Guid first = Guid::CreateUnique(), second = Guid::CreateUnique();
  {
    VideoRenderer replaced;
    tovmarshal::Responder r = a.Responder();
    // Calls the handler directly because the fixture's Request goes through mHandler. The wait
    // inside the next Request covers this frame task too.
    replaced.RenderVideo(r, tovcore::filesupport::File(), mSession->GetGuid(), first, 0, corvane::VideoRenderOptions());
    Request(second, b);
    Publish(first, kQXSuccess, SmallFrame());
    EXPECT_EQ(0, Published(first).code);
    EXPECT_EQ(std::vector<int>{0}, a.Codes());
    EXPECT_EQ(1u, mHandler.PendingCount());
  }
  // A handler that went takes its requests with it; the other is unaffected.
  Publish(second, kQXSuccess, SmallFrame());
  EXPECT_EQ(std::vector<int>{0}, b.Codes());
}

TEST_F(VideoFrames, AClipsFrameIsCopiedUnderTheRequestOrItsFailurePublished) {
  // A clip's frame block: the 128-byte header, then 4 x 2 BGRA pixels.
  const auto block = [](uint32_t claimedTotal) {
    // The block is 160 bytes in every row; claimedTotal changes only what the header says about
    // it.
    auto b = boost::make_shared<rendertest::MemoryBlock>(128 + 32);
    WriteBGRAFrameHeader(*reinterpret_cast<tovmediatypes::VideoFrameHeader*>(b->mBytes.data()), claimedTotal, 4, 2, 1,
                         1, 16);
    // Gives the 32 bytes the distinct values 1, 4, 7 up to 94, so a shifted or partial copy cannot
    // compare equal.
    for (int i = 0; i < 32; ++i) b->mBytes[128 + size_t(i)] = uint8_t(3 * i + 1);
    return b;
  };
  // Whether the clip's render ran under a GUID of its own or under the GUID of the encoder's
  // request.
  enum Render { kOwnGuid, kRequestGuid };
  struct Row {
    const char* what;
    Render render;
    int status;
    uint32_t claimedTotal;
    int published;  // -100: nothing
  } rows[] = {
      {"copied under the request", kOwnGuid, 0, 160, 0},
      {"rendered under the request, in this process only: copied too", kRequestGuid, 0, 160, 0},
      {"the clip's render was cancelled", kOwnGuid, -6, 160, -6},
      {"the clip's render failed", kOwnGuid, 3, 160, -1},
      {"a header claiming more than the block holds fails, never an empty copy", kOwnGuid, 0, 4096, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const Guid request = Guid::CreateUnique();
    Answers answers;
    Request(request, answers);
    const Guid render = r.render == kRequestGuid ? request : Guid::CreateUnique();
    const Guid session = mSession->GetGuid();
    const boost::shared_ptr<rendertest::MemoryBlock> data = block(r.claimedTotal);
    // Reports the clip's render as finished while the request is still pending, since the host in
    // this test does not deliver a frame. The session is found by its GUID. Status -6 is published
    // unchanged, while 3 becomes -1, as does a success whose header claims 4096 bytes of a
    // 160-byte block.
    RenderSession::RenderVideoWithOutputOptions(session, render, request, 0, render, data, r.status);
    mExecutor->WaitForAll();
    const Outcome o = Published(request);
    EXPECT_EQ(r.published, o.code);
    if (r.published == 0) {
      EXPECT_EQ(std::vector<uint8_t>(data->mBytes.begin() + 128, data->mBytes.end()), o.pixels);
    }
    EXPECT_EQ(std::vector<int>{0}, answers.Codes());
  }
}

TEST_F(VideoFrames, BlocksNobodyTookGoWithTheirSession) {
  // The count covers the whole process, so the test compares against this starting value.
  const size_t before = processcoordination::GetOwnedObjectCount();
  const Guid left = Guid::CreateUnique(), failed = Guid::CreateUnique(), cancelled = Guid::CreateUnique();
  Answers a, b, c;
  Request(left, a);
  Request(failed, b);
  Request(cancelled, c);
  Publish(left, kQXSuccess, SmallFrame());
  Publish(failed, kQXFailure, nullptr);
  mHandler.CancelVideoRender(cancelled);
  EXPECT_EQ(before + 4, processcoordination::GetOwnedObjectCount())
      << "the host's frame, its forward, the error, the encoder's cancel";
  // Three, one for each request, although four objects exist, because the delivered frame accounts
  // for two of them.
  EXPECT_EQ(3u, mSession->GetPublishedBlocks()->Count());
  // The pointer is kept so the block count can be read afterwards. TearDown deletes the same
  // session again, so Delete has to accept one that is already gone.
  RenderSession::Delete(mSession);
  // Looked at where the encoder would look, without opening anything first.
  for (const Guid& request : {left, failed, cancelled})
    EXPECT_FALSE(std::filesystem::exists("/dev/shm" + processcoordination::SharedObjectName(request)));
  EXPECT_EQ(before, processcoordination::GetOwnedObjectCount())
      << "the frame, its forward, the error and the cancel nobody read are unlinked";
  EXPECT_EQ(0u, mSession->GetPublishedBlocks()->Count());
}

// Two exports of one document share its GUID; each takes only its own
// blocks with it.
TEST_F(VideoFrames, TwoExportsOfOneDocumentEachTakeTheirOwnBlocks) {
  const Guid older = Guid::CreateUnique(), newer = Guid::CreateUnique();
  Answers a, b;
  Request(older, a);
  RenderSessionParams params = exporttest::ExportSessionParams();
  // Gives the second session the GUID of the first, so from here on both answer to it.
  params.mSource.id = ConvertGUID(mSession->GetGuid());
  const RenderSession::Ptr second = exporttest::MakeExportSession(params, &Host::Request, &Host::Cancel, &mHost);
  // The request names the shared GUID. The checks below show that it went to the session created
  // last.
  Request(newer, b);
  Publish(older, kQXSuccess, SmallFrame());
  // Publish goes through mSession for this frame as well, yet the frame survives the deletion of
  // mSession. The block belongs to the session its request was stored for, not to the one that was
  // called.
  Publish(newer, kQXSuccess, SmallFrame());
  // Looks for the file without opening it, so the block stays where it is, unlike Published, which
  // takes it.
  const auto there = [](const Guid& g) {
    return std::filesystem::exists("/dev/shm" + processcoordination::SharedObjectName(g));
  };
  RenderSession::Delete(mSession);
  EXPECT_FALSE(there(older));
  EXPECT_TRUE(there(newer)) << "the running export's frame stays for its encoder";
  RenderSession::Delete(second);
  EXPECT_FALSE(there(newer));
}
