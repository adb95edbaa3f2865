// The clip's single frames on the scripted media link: the renderer cache's
// order and its bounded wait, the frame copy's answers (a still's before the
// call returns, 15, 4 and 1 for the roads that fail) and its check of the
// peer's frame header, the C video frame road with its cancel, the export's
// frames, metadata and pixel properties.
#include <cstring>
#include <filesystem>

#include "ClipTestSupport.h"
#include "base/KroffTypes.h"
#include "media/ClipFrameCopy.h"
#include "media/KroffVideoFrame.h"
#include "media/VideoRendererCache.h"
#include "model/QXCallbackManager.h"
#include "model/QXFrameHeader.h"
#include "model/QXStillFrame.h"
#include "support/TestImages.h"
#include "tovcore/UTF.h"
#include "tovmediatypes/VideoFrameHeader.h"

namespace {

using corvane::testcontrol::Fault;
using corvane::testcontrol::GetCounters;
using corvane::testcontrol::SourceSpec;
using tovcore::utility::Guid;
using Vistarix::QXClip;

// Runs a clip's frame, metadata and pixel format calls against a scripted media link and checks
// what the caller is told. A test puts a source description in the shared script, opens a clip on
// it through Opened and then makes the call under test. Faults go into the script just before the
// call they should hit, and shared counters show which requests reached the link. Answers may come
// on another thread, so tests wait on a Recorder or an Answer before reading, except where the
// answer must be there when the call returns.
class ClipFrames : public ClipFixture {
 protected:
  // Each call makes a new path, ending in framesa.mov, framesb.mov and so on, and scripts it
  // before opening, since the open looks the source up. All opens report to one recorder, so the
  // second call waits for two notes in total.
  boost::shared_ptr<QXClip> Opened(const SourceSpec& spec) {
    const std::u16string path = u"/media/frames" + std::u16string(1, char16_t(u'a' + mCount++)) + u".mov";
    corvane::testcontrol::GetScript().sources[path] = spec;
    const auto clip = OpenClip(path, mOpen);
    EXPECT_TRUE(mOpen.WaitFor(mCount));
    Settle();
    EXPECT_TRUE(clip->GetSource());
    return clip;
  }
  // The height follows from the width at 4:3, for example 100 by 75, so the width alone tells two
  // sets of options apart.
  static corvane::VideoRenderOptions OptionsOfWidth(int width) {
    corvane::VideoRenderOptions o;
    o.SetBounds(width, width * 3 / 4);
    o.SetPixelFormats({tovmediatypes::kPixelFormat_BGRA_4444_8u});
    return o;
  }
  // den is the time scale: (1, 2) asks for the frame at half a second. The record is zeroed first
  // so that fields not set here have a known value.
  static _QXGetFrameOptions FrameOptions(int64_t num, int64_t den, int width, int height) {
    _QXGetFrameOptions o;
    std::memset(&o, 0, sizeof o);
    o.time = _QXTime64{num, den};
    o.width = width;
    o.height = height;
    o.pixelSelector = 1;  // 8-bit
    return o;
  }
  Recorder mOpen;
  size_t mCount = 0;
};

TEST_F(ClipFrames, TheCacheKeepsTheFourMostRecentlyUsedRenderers) {
  const auto clip = Opened(SourceSpec());
  Vistarix::VideoRendererCache& cache = *clip->GetRendererCache();
  std::vector<corvane::VideoRendererPtr> made;
  // The vector keeps all five renderers alive, including the one the cache drops. A renderer made
  // later therefore cannot reuse the dropped one's address, which the inequality check further
  // down depends on.
  for (int w : {100, 200, 300, 400, 500}) made.push_back(cache.GetRenderer(clip->GetSource(), OptionsOfWidth(w)));
  for (const auto& r : made) ASSERT_TRUE(r);
  auto widths = [&] {
    std::vector<int> out;
    for (const auto& o : cache.GetKeptOptions()) out.push_back(o.GetBounds().first);
    return out;
  };
  // Most recent first: the fifth renderer pushed out the one of width 100.
  EXPECT_EQ(widths(), (std::vector<int>{500, 400, 300, 200}));
  // A hit on the third moves it to the front, so the next one out is 200.
  EXPECT_EQ(cache.GetRenderer(clip->GetSource(), OptionsOfWidth(300)), made[2]);
  EXPECT_EQ(widths(), (std::vector<int>{300, 500, 400, 200}));
  // The first set was let go: it needs a new renderer.
  const auto again = cache.GetRenderer(clip->GetSource(), OptionsOfWidth(100));
  EXPECT_TRUE(again);
  EXPECT_NE(again, made[0]);
  EXPECT_EQ(widths(), (std::vector<int>{100, 300, 500, 400}));
}

TEST_F(ClipFrames, MakingARendererNeverWaitsForeverNorOnALinkThread) {
  const auto clip = Opened(SourceSpec());
  Vistarix::VideoRendererCache& cache = *clip->GetRendererCache();
  // A link that never answers: the 20-second wait ends (on the core clock).
  corvane::testcontrol::GetScript().videoRenderer = Fault(Fault::kNoAnswer);
  // At this scale the 20 seconds pass in about 20 milliseconds. The scale is put back straight
  // afterwards because other waits run on the same clock.
  tovcore::clock::SetTimeScale(0.001);
  EXPECT_FALSE(cache.MakeRenderer(clip->GetSource(), OptionsOfWidth(64)));
  tovcore::clock::SetTimeScale(1.0);
  corvane::testcontrol::GetScript().videoRenderer = Fault();
  // On a link thread the answer may need that thread: no wait at all.
  Answer<bool> onLink;
  // The whole call runs on the link thread and only its result comes back, so the test thread can
  // check it without blocking the link.
  corvane::LinkThreadAt(0)->Post([&] { onLink.Set(bool(cache.MakeRenderer(clip->GetSource(), OptionsOfWidth(64)))); });
  ASSERT_TRUE(onLink.Wait());
  EXPECT_FALSE(*onLink.Wait());
  EXPECT_EQ(cache.Size(), 0u);
  // The same options succeed from the test's own thread, so the refusal above came from the
  // calling thread and not from the options.
  EXPECT_TRUE(cache.MakeRenderer(clip->GetSource(), OptionsOfWidth(64)));
}

TEST_F(ClipFrames, AFrameCopyOfAStillIsAnsweredBeforeTheCallReturns) {
  const std::string folder = std::filesystem::temp_directory_path() / ("vx-frames-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  testimages::WriteFile(folder + "/photo.png",
                        testimages::EncodePNG8(6, 4, 4, testimages::MakePixels(6, 4, 4, [](int x, int y, int c) {
                                                 // Each channel of a pixel gets its own value, and
                                                 // the largest, 5 * 40 + 3 * 10 + 3 = 233, still fits
                                                 // in a byte, so no two values meet by wrapping.
                                                 return uint8_t(x * 40 + y * 10 + c);
                                               })));
  Recorder open;
  const auto photo = OpenClip(tovcore::UTF8to16(folder + "/photo.png"), open);
  ASSERT_TRUE(open.WaitFor(1));
  // The file is gone before a frame is asked for, so the pixels have to come from what the open
  // has read.
  std::filesystem::remove_all(folder);

  Recorder rec;
  std::vector<uint8_t> pixels;
  // The record carries only a pointer to the pixels, so they are copied while the notification
  // runs: 6 * 4 pixels of 4 bytes are 96 bytes.
  rec.mOnNote = [&](_QXResult* r) {
    const auto* frame = static_cast<const _QXGetFrameNotifyData*>(r->data);
    if (frame) pixels.assign(static_cast<uint8_t*>(frame->pixels), static_cast<uint8_t*>(frame->pixels) + 96);
  };
  _QXGUID id{};
  photo->GetClipFrameData(FrameOptions(0, 1, 6, 4), &id, &Recorder::Proc, &rec);
  // There is no wait here on purpose: the note must already exist, and the thread check below
  // shows that the callback ran inside the call.
  const std::vector<Note> notes = rec.Notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].status, uint32_t(kQXSuccess));
  EXPECT_EQ(notes[0].thread, std::this_thread::get_id());
  EXPECT_EQ(notes[0].size, 56u);
  EXPECT_EQ(0, std::memcmp(&notes[0].guid, &id, sizeof id));
  _QXGetFrameNotifyData frame;
  std::memcpy(&frame, notes[0].bytes.data(), sizeof frame);
  EXPECT_EQ(frame.width, 6);
  EXPECT_EQ(frame.height, 4);
  EXPECT_EQ(frame.rowBytes, photo->GetStillFrame()->GetHeader()->rowBytes);
  EXPECT_EQ(frame.dataSize, frame.rowBytes * 4);
  EXPECT_EQ(frame.sameRowOrder, 1);
  // Rows stored from the bottom: the first row is the image's last, in B, G, R, A.
  ASSERT_EQ(pixels.size(), 96u);
  // Column 0 of the last row, y = 3: blue is channel 2 of the source, 30 + 2 = 32, and red is
  // channel 0, 30.
  EXPECT_EQ(pixels[0], uint8_t(0 * 40 + 3 * 10 + 2));
  EXPECT_EQ(pixels[2], uint8_t(0 * 40 + 3 * 10 + 0));
  // The metadata of a clip without a media-link source: none, at once.
  Recorder xmp;
  photo->GetXMP(&Recorder::Proc, &xmp, nullptr);
  ASSERT_EQ(xmp.Notes().size(), 1u);
  EXPECT_EQ(xmp.Notes()[0].status, uint32_t(kQXFailure));
  EXPECT_EQ(photo->GetPixelProperties(nullptr, 0), 0);
}

TEST_F(ClipFrames, FrameCopiesOfAMediaLinkSource) {
  SourceSpec movie;
  movie.width = 64;
  movie.height = 48;
  const auto clip = Opened(movie);
  SourceSpec sound;
  // A source without video still opens; it is used below for the case that must fail before any
  // render.
  sound.hasVideo = false;
  const auto song = Opened(sound);

  // A frame: the renderer is set up on the way, the record describes the
  // rendered frame, and the pixels are the frame at the asked time.
  Recorder rec;
  corvane::testcontrol::SyntheticStamp stamp;
  // The stamp is read inside the callback, while the pixels are there. A failed copy has no data,
  // so the pointer is checked first.
  rec.mOnNote = [&](_QXResult* r) {
    if (const auto* frame = static_cast<const _QXGetFrameNotifyData*>(r->data))
      stamp = corvane::testcontrol::ReadSyntheticStamp(frame->pixels);
  };
  clip->GetClipFrameData(FrameOptions(1, 2, 32, 24), nullptr, &Recorder::Proc, &rec);
  ASSERT_TRUE(rec.WaitFor(1));
  Note n = rec.Notes()[0];
  ASSERT_EQ(n.status, uint32_t(kQXSuccess));
  _QXGetFrameNotifyData frame;
  std::memcpy(&frame, n.bytes.data(), sizeof frame);
  EXPECT_EQ(frame.width, 32);
  EXPECT_EQ(frame.height, 24);
  // Half a second is frame 15, so the scripted source runs at 30 frames a second and the request
  // at one second below gives frame 30.
  EXPECT_EQ(stamp.frameNumber, 15u);
  EXPECT_EQ(stamp.numerator, 1);
  EXPECT_EQ(stamp.denominator, 2);
  // The next frame with the same options needs no new renderer.
  const int before = GetCounters().renderRequests;
  // Without clearing, the next WaitFor(1) would be met by the old note and return before the
  // second frame arrives.
  rec.Clear();
  clip->GetClipFrameData(FrameOptions(1, 1, 32, 24), nullptr, &Recorder::Proc, &rec);
  ASSERT_TRUE(rec.WaitFor(1));
  EXPECT_EQ(stamp.frameNumber, 30u);
  EXPECT_EQ(GetCounters().renderRequests, before + 1);

  // One fault hits the set-up of the renderer, the other the render itself. The same offline fault
  // gives kQXOffline and a session message in the first place, but plain kQXFailure and no message
  // in the second. Row order matters: all rows ask for 16 by 12, and once a renderer of that size
  // is kept, a later set-up fault might never be met.
  struct Row {
    const char* what;
    boost::shared_ptr<QXClip> clip;
    Fault videoRenderer, renderVideo;
    _QXTime64 time;
    uint32_t status;
    std::vector<std::string> messages;
  } rows[] = {
      {"a source without video", song, Fault(), Fault(), {0, 1}, kQXNoVideo, {}},
      {"an offline source",
       clip,
       Fault(Fault::kOffline),
       Fault(),
       {0, 1},
       kQXOffline,
       {"Creating Source - Source OFFLINE!"}},
      {"a link error while the renderer is set up", clip, Fault(Fault::kLinkError), Fault(), {0, 1}, kQXFailure, {}},
      {"a render error", clip, Fault(), Fault(Fault::kOffline), {0, 1}, kQXFailure, {}},
      {"a time without a scale", clip, Fault(), Fault(), {1, 0}, kQXFailure, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<std::string> shown;
    // The function holds a reference to this iteration's list, so it is replaced after Settle,
    // before the list goes out of scope.
    Vistarix::SetSessionMessageFunction([&shown](const std::string& text) { shown.push_back(text); });
    corvane::testcontrol::GetScript().videoRenderer = r.videoRenderer;
    corvane::testcontrol::GetScript().renderVideo = r.renderVideo;
    const int renders = GetCounters().renderRequests;
    Recorder failed;
    // Other options than before, so that a renderer is set up.
    r.clip->GetClipFrameData(FrameOptions(r.time.numerator, r.time.denominator, 16, 12), nullptr, &Recorder::Proc,
                             &failed);
    ASSERT_TRUE(failed.WaitFor(1));
    // WaitFor(1) would also pass with two notes. Letting the link settle first makes the count
    // below catch a second answer to the same request.
    Settle();
    Vistarix::SetSessionMessageFunction(Vistarix::SessionMessageFunction());
    ASSERT_EQ(failed.Notes().size(), 1u);
    EXPECT_EQ(failed.Notes()[0].status, r.status);
    EXPECT_FALSE(failed.Notes()[0].hasData);
    EXPECT_EQ(shown, r.messages);
    // The missing video is noticed before the link is asked to render anything.
    if (r.status == kQXNoVideo) {
      EXPECT_EQ(GetCounters().renderRequests, renders);
    }
    corvane::testcontrol::GetScript().videoRenderer = Fault();
    corvane::testcontrol::GetScript().renderVideo = Fault();
  }
}

// A block of `size` bytes holding a frame header as a peer might write it.
class PeerBlock : public processcoordination::BinaryReference {
 public:
  // The filler value marks the pixel bytes, so a copy can be recognised by its first byte.
  explicit PeerBlock(size_t size) : mBytes(size, 0x11) {}
  uint64_t Size() const override { return mBytes.size(); }
  void* MapIntoCurrentProcess() override { return mBytes.data(); }
  // The mapping is the object's own memory, so there is nothing to undo; the pointer is valid as
  // long as the block lives.
  void UnmapFromCurrentProcess(void*) override {}
  // A view of the first bytes of the block, so the block must be at least as large as the header.
  // The 40-byte block in the test below is never asked for it.
  tovmediatypes::VideoFrameHeader& Header() {
    return *reinterpret_cast<tovmediatypes::VideoFrameHeader*>(mBytes.data());
  }

 private:
  std::vector<uint8_t> mBytes;
};

TEST_F(ClipFrames, AFrameCopyChecksThePeersHeaderBeforeSizingAnything) {
  // Pixels start at 128 plus the extra bytes and need rowBytes * height after that. With 16 * 4 =
  // 64 and 8 extra bytes the frame ends at 200, so a block of 200 is copied and one of 192 is
  // refused. A block may be larger than its frame, as in the first row. A width of 8 needs 32
  // bytes a row in BGRA, more than the 16 given. In the last row the product is close to 2 to the
  // power of 45, so it must not be worked out in 32 bits.
  struct Row {
    const char* what;
    size_t blockSize;
    int32_t width, height, rowBytes;
    uint32_t extra;
    bool copied;
  } rows[] = {
      {"a whole frame", 128 + 64 * 4, 4, 4, 16, 0, true},
      {"the extra bytes of version 6 move the pixels", 128 + 8 + 64, 4, 4, 16, 8, true},
      {"one byte short", 128 + 63, 4, 4, 16, 0, false},
      {"the extra bytes push the rows out", 128 + 64, 4, 4, 16, 8, false},
      {"negative row bytes", 128 + 64, 4, 4, -16, 0, false},
      {"rows shorter than the width", 128 + 64, 8, 4, 16, 0, false},
      {"a height that would size 2 GB", 128 + 64, 4, 0x7FFFFFFF, 16, 0, false},
      {"no height", 128 + 64, 4, 0, 16, 0, false},
      {"row bytes x height beyond 32 bits", 128 + 64, 4, 16384, 0x7FFFFFF0, 0, false},
  };
  for (const Row& r : rows) {
    PeerBlock block(r.blockSize);
    Vistarix::WriteBGRAFrameHeader(block.Header(), uint32_t(r.blockSize), r.width, r.height, 1, 1, r.rowBytes);
    // The extra bytes are set after the header has been written, so the writer cannot replace
    // them.
    block.Header().extraOffset = r.extra;
    Vistarix::ClipFrameCopy copy;
    std::string why;
    EXPECT_EQ(Vistarix::CopyFrameBlock(block, copy, &why), r.copied) << r.what << ": " << why;
    // Sizes are worked out only for the accepted rows, where the product is 64; for the refused
    // ones this multiplication could itself overflow.
    if (r.copied) {
      EXPECT_EQ(copy.record.dataSize, r.rowBytes * r.height) << r.what;
      EXPECT_EQ(copy.pixels.size(), size_t(r.rowBytes * r.height)) << r.what;
      EXPECT_EQ(copy.pixels[0], 0x11) << r.what;
    }
  }
  // Too short for even the header, so the size has to be checked before a field is read. The
  // reason argument may be null.
  PeerBlock tiny(40);
  Vistarix::ClipFrameCopy copy;
  EXPECT_FALSE(Vistarix::CopyFrameBlock(tiny, copy, nullptr));
}

TEST_F(ClipFrames, VideoFramesForTheHostAndTheirCancel) {
  SourceSpec movie;
  movie.width = 64;
  movie.height = 48;
  const auto clip = Opened(movie);
  QXVideoRenderRequestInfo request;
  std::memset(&request, 0, sizeof request);
  request.request = Vistarix::ConvertGUID(Guid::CreateUnique());
  request.time = _QXTime64{2, 1};
  request.options.width = 32;
  request.options.height = 24;
  request.options.downsampleX = request.options.downsampleY = 1;
  request.options.formatBits1to3 = 1;

  Recorder rec;
  corvane::testcontrol::SyntheticStamp stamp;
  void* handle = nullptr;
  rec.mOnNote = [&](_QXResult* r) {
    // The binding is the host's handle to the frame. It is kept for the release after the
    // callback, while the lookup and the mapping happen inside it.
    handle = r->binding;
    QXVideoFrameInfo info;
    if (const auto frame = Vistarix::VideoFrame::FindHostFrame(handle))
      if (const void* pixels = frame->Map(info)) stamp = corvane::testcontrol::ReadSyntheticStamp(pixels);
  };
  // The count covers all frames held for the host, so the checks compare against this starting
  // value and not against zero.
  const size_t frames = Vistarix::VideoFrame::HostFrameCount();
  clip->RenderVideo(request, &Recorder::Proc, &rec);
  ASSERT_TRUE(rec.WaitFor(1));
  const Note n = rec.Notes()[0];
  EXPECT_EQ(n.status, uint32_t(kQXSuccess));
  EXPECT_EQ(n.sender, uint32_t(kQXSenderVideoFrame));
  EXPECT_EQ(0, std::memcmp(&n.guid, &request.request, sizeof n.guid));
  // Two seconds at 30 frames a second.
  EXPECT_EQ(stamp.frameNumber, 60u);
  EXPECT_EQ(Vistarix::VideoFrame::HostFrameCount(), frames + 1);
  // The host frees what it was given.
  EXPECT_TRUE(Vistarix::VideoFrame::ReleaseHostFrame(handle));

  // A cancel stops the render under way at the renderer.
  corvane::testcontrol::SourceGate().Close();
  Recorder cancelled;
  // A new identifier for each request, because the identifier is all that a cancel has to find its
  // render by.
  request.request = Vistarix::ConvertGUID(Guid::CreateUnique());
  clip->RenderVideo(request, &Recorder::Proc, &cancelled);
  const int cancels = GetCounters().cancelRequests;
  clip->CancelVideoRender(request.request);
  // Checked without a wait: the cancel has gone to the renderer by the time the call returns.
  EXPECT_EQ(GetCounters().cancelRequests, cancels + 1);
  // A request only forgotten (its render goes on): the frame that comes
  // reaches no one and is freed.
  request.request = Vistarix::ConvertGUID(Guid::CreateUnique());
  clip->RenderVideo(request, &Recorder::Proc, &cancelled);
  Guid forgotten = Vistarix::ConvertGUID(request.request);
  // This drops the request on the clip's side only. The cancel counter stays where it was, and the
  // render finishes once the gate opens.
  clip->CancelOperation(&forgotten);
  corvane::testcontrol::SourceGate().Open();
  Settle();
  // Both requests report to this one recorder, so an empty list covers the cancelled render and
  // the forgotten one.
  EXPECT_TRUE(cancelled.Notes().empty());
  EXPECT_EQ(GetCounters().cancelRequests, cancels + 1);
  // Back at the starting value: the first frame was released by its handle, and the forgotten
  // render's frame was not kept for a host that will never free it.
  EXPECT_EQ(Vistarix::VideoFrame::HostFrameCount(), frames);

  // No renderer to be had: status 1 with no frame, before the call returns.
  SourceSpec sound;
  sound.hasVideo = false;
  const auto song = Opened(sound);
  Recorder refused;
  song->RenderVideo(request, &Recorder::Proc, &refused);
  ASSERT_EQ(refused.Notes().size(), 1u);
  EXPECT_EQ(refused.Notes()[0].status, uint32_t(kQXFailure));
  EXPECT_EQ(refused.Notes()[0].sender, uint32_t(kQXSenderVideoFrame));
  // Without a binding the host has no frame to release.
  EXPECT_FALSE(refused.Notes()[0].hasBinding);
}

TEST_F(ClipFrames, TheExportsFramesMetadataAndPixelProperties) {
  SourceSpec movie;
  movie.xmp = "<x:xmpmeta/>";
  movie.nativeFormats = {tovmediatypes::kPixelFormat_BGRA_4444_8u, tovmediatypes::kPixelFormat_BGRA_4444_32f};
  const auto clip = Opened(movie);
  SourceSpec sound;
  sound.hasVideo = false;
  const auto song = Opened(sound);

  Answer<Rendered> done;
  const Guid request = Guid::CreateUnique();
  // This overload hands the block and a status straight to a function and makes no host frame.
  // Success is 0 and failure is -1, not the kQX values of the other calls.
  clip->RenderVideo(request, boost::rational<long long>(1, 1), OptionsOfWidth(32),
                    [&](const Guid& g, processcoordination::BinaryReferencePtr block, int32_t status) {
                      done.Set(Rendered{g, block, status});
                    });
  // Wait can be called again once the answer is there and gives the same answer, which the checks
  // below use. The callback writes to a local of this test, so the wait also has to come before
  // the test ends.
  ASSERT_TRUE(done.Wait());
  EXPECT_EQ(done.Wait()->status, 0);
  EXPECT_EQ(done.Wait()->request, request);
  EXPECT_TRUE(done.Wait()->block);
  Answer<Rendered> none;
  song->RenderVideo(request, boost::rational<long long>(1, 1), OptionsOfWidth(32),
                    [&](const Guid& g, processcoordination::BinaryReferencePtr block, int32_t status) {
                      none.Set(Rendered{g, block, status});
                    });
  ASSERT_TRUE(none.Wait());
  EXPECT_EQ(none.Wait()->status, -1);
  EXPECT_FALSE(none.Wait()->block);

  Recorder xmp;
  _QXGUID id{};
  clip->GetXMP(&Recorder::Proc, &xmp, &id);
  ASSERT_TRUE(xmp.WaitFor(1));
  EXPECT_EQ(xmp.Notes()[0].status, uint32_t(kQXSuccess));
  EXPECT_EQ(xmp.Notes()[0].Text(), "<x:xmpmeta/>");
  // The identifier written to the caller is the one the note carries, so a host can match an
  // answer to its request.
  EXPECT_EQ(0, std::memcmp(&xmp.Notes()[0].guid, &id, sizeof id));
  // The fault is scripted after the first metadata call, so the same clip gives one success and
  // one failure. The failure carries no text at all.
  corvane::testcontrol::GetScript().xmp = Fault(Fault::kOffline);
  Recorder noXmp;
  clip->GetXMP(&Recorder::Proc, &noXmp, nullptr);
  ASSERT_TRUE(noXmp.WaitFor(1));
  EXPECT_EQ(noXmp.Notes()[0].status, uint32_t(kQXFailure));
  EXPECT_EQ(noXmp.Notes()[0].size, 0u);

  QXPixelProperties props[3];
  // A null buffer with room for none asks how many formats there are. With a buffer, the result is
  // the number that fits: 2 of 2 with room for three, 1 with room for one, and 0 for a negative
  // size.
  EXPECT_EQ(clip->GetPixelProperties(nullptr, 0), 2);
  EXPECT_EQ(clip->GetPixelProperties(props, 3), 2);
  // The formats keep the order of the source, so the second one is the 32-bit float format.
  EXPECT_EQ(Vistarix::ConvertPixelProperties(props[1]), tovmediatypes::kPixelFormat_BGRA_4444_32f.properties);
  EXPECT_EQ(clip->GetPixelProperties(props, 1), 1);
  EXPECT_EQ(clip->GetPixelProperties(props, -5), 0);
}

}  // namespace
