// The sequence object: its description, its answers to frame and metadata
// requests, its test pattern and its lifetime.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include <boost/make_shared.hpp>

#include "base/KroffTypes.h"
#include "media/QXClipMediaCache.h"
#include "model/QXCallbackManager.h"
#include "model/QXLayer.h"
#include "model/QXSequence.h"
#include "tovmediatypes/PixelFormat.h"

using namespace Vistarix;
using Rational = boost::rational<long long>;

namespace {

constexpr int64_t kTPS = tovmediatypes::kTicksPerSecond;

// What one host procedure received; the frame's pixels are copied.
struct Received {
  int calls = 0;
  // Starts as failure, so a procedure that was not called cannot pass for a success.
  QXStatusEnum status = kQXFailure;
  // A shallow copy: its data pointer is only compared with null after the call, while the contents
  // are copied into the fields below.
  _QXResult record{};
  _QXGetFrameNotifyData frame{};
  std::vector<uint8_t> pixels;
  std::string text;
};

// Finds its Received through refCon, so each request must pass one that lives until the answer has
// come.
void Capture(_QXResult* r, QXStatusEnum status) {
  Received& out = *static_cast<Received*>(r->refCon);
  ++out.calls;
  out.status = status;
  out.record = *r;
  // All three conditions are needed before the data is read as a frame record. Other non-null data
  // is kept as text of dataSize bytes, which may be none.
  if (r->senderKind == kQXSenderVideoFrame && r->data && r->dataSize == sizeof(_QXGetFrameNotifyData)) {
    std::memcpy(&out.frame, r->data, sizeof out.frame);
    const uint8_t* p = static_cast<const uint8_t*>(out.frame.pixels);
    // The frame's own dataSize counts the pixel bytes, whereas the result's dataSize is the size
    // of the frame record.
    out.pixels.assign(p, p + out.frame.dataSize);
  } else if (r->data) {
    out.text.assign(static_cast<const char*>(r->data), r->dataSize);
  }
}

bool SameGUID(const _QXGUID& a, const _QXGUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
// Compares the parts as stored, without reducing them: 2/4 does not match 1/2.
bool SameTime(const _QXTime64& t, int64_t n, int64_t d) { return t.numerator == n && t.denominator == d; }

TEST(Sequence, SourceDescriptionOfANewSequence) {
  const auto seq = QXSequence::Create(Rational(7, 2), nullptr, nullptr);
  // Without a track the caller's record is left as it was.
  QXSourceInfo info, sentinel;
  // The fill makes any written byte show up in the comparison, even one written as zero.
  std::memset(&sentinel, 0xAB, sizeof sentinel);
  info = sentinel;
  seq->GetSourceInfo(info);
  EXPECT_EQ(0, std::memcmp(&info, &sentinel, sizeof info));

  seq->CreateNewTrack("0");
  seq->GetSourceInfo(info);
  const QXPixelProperties bgra = ConvertPixelProperties(tovmediatypes::kPixelFormat_BGRA_4444_8u.properties);
  const _QXGUID zero = {};
  // The id differs from one sequence to the next, so the test can only ask that it is not zero.
  EXPECT_FALSE(SameGUID(info.id, zero));
  EXPECT_TRUE(SameTime(info.duration, 0, 1));
  EXPECT_EQ(1u, info.pixelAspectRatio.numerator);
  EXPECT_EQ(1u, info.pixelAspectRatio.denominator);
  EXPECT_EQ(0, info.alphaChannelType);
  // The OR is zero only when all four edges are zero.
  EXPECT_EQ(0, info.frameRect.left | info.frameRect.top | info.frameRect.right | info.frameRect.bottom);
  // A rate is held as the length of one frame in ticks. This one is 1/30 s, as
  // GetFrameRateRatioTime confirms below: 8467200000 x 30 = 254016000000 ticks to the second.
  EXPECT_EQ(8467200000, info.frameRate.numerator);
  EXPECT_EQ(kTPS, info.frameRate.denominator);
  EXPECT_EQ(0, std::memcmp(&bgra, &info.pixelProperties, sizeof bgra));
  EXPECT_EQ(0, info.fieldType | info.nativeFieldType);
  EXPECT_EQ(2u, info.audioChannelLayout.count);
  EXPECT_EQ(100u, info.audioChannelLayout.channels[0]);
  EXPECT_EQ(101u, info.audioChannelLayout.channels[1]);
  for (int i = 2; i < QX_MAX_AUDIO_CHANNELS; ++i) EXPECT_EQ(0u, info.audioChannelLayout.channels[i]);
  // The length of one sample in ticks: 254016000000 / 5292000 = 48000 samples a second.
  EXPECT_EQ(5292000, info.audioSampleRate.numerator);
  EXPECT_EQ(kTPS, info.audioSampleRate.denominator);
  EXPECT_EQ(0, info.hasAudio | info.hasVideo);
  EXPECT_TRUE(SameTime(info.currentTime, 0, 1));
  EXPECT_TRUE(SameTime(info.workInPoint, 0, 1));
  EXPECT_TRUE(SameTime(info.startTime, 0, 1));
  // The 7/2 given to Create appears here and in GetDuration, while the record's own duration stays
  // 0/1.
  EXPECT_TRUE(SameTime(info.workOutPoint, 7, 2));
  EXPECT_EQ(0.0f, info.alphaMatteColorR + info.alphaMatteColorG + info.alphaMatteColorB);
  EXPECT_EQ(0, info.isDropFrame);
  EXPECT_EQ(0, info.name[0]);

  // The operations of the common base that read it.
  EXPECT_EQ(5292000, seq->GetAudioSampleRate().GetTicks());
  EXPECT_EQ(8467200000, seq->GetVideoFrameRate().GetTicks());
  EXPECT_EQ(Rational(7, 2), seq->GetDuration());
  EXPECT_EQ(Rational(1, 30), seq->GetFrameRateRatioTime());
  EXPECT_EQ(0, seq->GetWidth());
  EXPECT_EQ(0, seq->GetHeight());
  EXPECT_EQ(2, seq->GetAudioNumChannels());
  EXPECT_EQ(kQXSequenceKind, seq->GetKind());
  EXPECT_TRUE(seq->IsValidSequence());
  QXPixelProperties props;
  EXPECT_TRUE(seq->GetPixelProperties(&props, 7));
  EXPECT_EQ(0, std::memcmp(&bgra, &props, sizeof bgra));
  // A null target is accepted and still answers true.
  EXPECT_TRUE(seq->GetPixelProperties(nullptr, 0));
  // The sequence's width and height are 0 here, and the rectangle comes back unchanged.
  QXRect r{10, 20, 650, 500};
  seq->FitClipToRect(&r);
  EXPECT_EQ(10, r.left);
  EXPECT_EQ(20, r.top);
  EXPECT_EQ(650, r.right);
  EXPECT_EQ(500, r.bottom);
}

TEST(Sequence, RootLayer) {
  const auto seq = QXSequence::Create(Rational(0), nullptr, nullptr);
  const auto root = seq->GetRootSceneGraph();
  ASSERT_TRUE(root);
  EXPECT_EQ("root", root->mName);
  EXPECT_TRUE(root->mFitToSurface);
  EXPECT_EQ(0, root->mFrameNumber);
  EXPECT_EQ(0.0f, seq->GetSceneGraphWidth());
  EXPECT_EQ(0.0f, seq->GetSceneGraphHeight());
  const auto layers = seq->GetLayers();
  ASSERT_EQ(1u, layers.size());
  // The map holds the very same object as GetRootSceneGraph, not a copy.
  EXPECT_EQ(root.get(), layers.at("root").get());
  // Each call uses a number up, so asking twice must give 0 and then 1.
  EXPECT_EQ(0, seq->TakeSublayerNumber());
  EXPECT_EQ(1, seq->TakeSublayerNumber());
}

TEST(Sequence, MetadataAnswersBeforeReturningAndOnce) {
  const auto seq = QXSequence::Create(Rational(0), nullptr, nullptr);
  Received got;
  _QXGUID id = {};
  seq->GetXMP(&Capture, &got, &id);
  // Checked with no wait in between, which is what shows that the answer comes before GetXMP
  // returns.
  ASSERT_EQ(1, got.calls);
  EXPECT_EQ(kQXSuccess, got.status);
  EXPECT_EQ(uint32_t(kQXSenderClipOrSequence), got.record.senderKind);
  EXPECT_EQ(seq->GetBindingHeader(), got.record.binding);
  // Empty metadata is a non-null pointer with size 0, so a receiver must go by the size and not by
  // the pointer.
  EXPECT_NE(nullptr, got.record.data);
  EXPECT_EQ(0u, got.record.dataSize);
  EXPECT_TRUE(SameTime(got.record.time, 0, 1));
  EXPECT_TRUE(SameGUID(id, got.record.guid));

  // The registration is gone: a second notification under it finds nobody.
  EXPECT_FALSE(QXCallbackManager::Instance().GUIDExists(id));
  _QXResult again{};
  QXCallbackManager::Instance().NotifyAndUnregisterProc(id, again, kQXSuccess);
  EXPECT_EQ(1, got.calls);
  seq->GetXMP(&Capture, &got, nullptr);  // no place for the GUID: still answered
  EXPECT_EQ(2, got.calls);
}

TEST(Sequence, TestImageRecord) {
  const auto seq = QXSequence::Create(Rational(0), nullptr, nullptr);
  Received got;
  _QXGUID id = {};
  _QXGetFrameOptions options{};
  options.time = _QXTime64{3, 2};
  options.width = 4;
  options.height = 3;
  seq->GetClipFrameData(options, &id, &Capture, &got);
  ASSERT_EQ(1, got.calls);
  EXPECT_EQ(kQXSuccess, got.status);
  EXPECT_EQ(uint32_t(kQXSenderVideoFrame), got.record.senderKind);
  // A delivered frame carries no binding. The failure answers in the next test do carry the
  // sequence's header.
  EXPECT_EQ(nullptr, got.record.binding);
  EXPECT_EQ(&got, got.record.refCon);
  // The size of the frame record, not of the pixels. Capture takes the frame branch only if this
  // equals sizeof(_QXGetFrameNotifyData).
  EXPECT_EQ(56u, got.record.dataSize);
  EXPECT_TRUE(SameTime(got.record.time, 3, 2));
  EXPECT_TRUE(SameGUID(id, got.record.guid));
  // 4 pixels x 4 bytes = 16 bytes a row, and 3 rows make the 48 bytes below.
  EXPECT_EQ(16, got.frame.rowBytes);
  EXPECT_EQ(4, got.frame.width);
  EXPECT_EQ(3, got.frame.height);
  EXPECT_EQ(48, got.frame.dataSize);
  EXPECT_EQ(1, got.frame.sameRowOrder);
  EXPECT_EQ(0u, got.frame.pixelAspectNumerator | got.frame.pixelAspectDenominator);
  // The test image must equal the generator's output for colour offset 0, byte for byte.
  std::vector<QXPixelU8> expected(12);
  GenerateMandelbrotImage(expected.data(), 4, 3, 0);
  ASSERT_EQ(48u, got.pixels.size());
  EXPECT_EQ(0, std::memcmp(expected.data(), got.pixels.data(), 48));
  EXPECT_FALSE(QXCallbackManager::Instance().GUIDExists(id));
}

TEST(Sequence, TestImageOfAnUnusableSizeAnswersFailure) {
  // Sizes whose w x h x 4 overflows 32 bits, is negative or is empty.
  const struct {
    // The product alone is no guide: -65536 x -65536 is 2^32, which wraps to 0 in 32 bits, and
    // 16385 x 1 is small yet one past the accepted side. Both width and height are tried at that
    // limit.
    int width, height;
  } sizes[] = {{0, 3},     {4, 0},     {-1, 3},        {3, -1},           {-65536, -65536},
               {16385, 1}, {1, 16385}, {65536, 65536}, {INT_MAX, INT_MAX}};
  const auto seq = QXSequence::Create(Rational(0), nullptr, nullptr);
  for (const auto& s : sizes) {
    Received got;
    _QXGetFrameOptions options{};
    options.time = _QXTime64{1, 0};  // not a time either: reported as 0
    options.width = s.width;
    options.height = s.height;
    seq->GetClipFrameData(options, nullptr, &Capture, &got);
    ASSERT_EQ(1, got.calls) << s.width << " x " << s.height;
    EXPECT_EQ(kQXFailure, got.status);
    // A failure is sent under the sequence's own sender kind, so Capture does not look for a frame
    // record.
    EXPECT_EQ(uint32_t(kQXSenderClipOrSequence), got.record.senderKind);
    EXPECT_EQ(seq->GetBindingHeader(), got.record.binding);
    EXPECT_EQ(nullptr, got.record.data);
    EXPECT_EQ(0u, got.record.dataSize);
  }
  // The largest accepted side.
  Received big;
  _QXGetFrameOptions options{};
  options.time = _QXTime64{0, 1};
  options.width = 16384;
  // A height of 2 keeps the image at 131072 bytes while the width is at its limit.
  options.height = 2;
  seq->GetClipFrameData(options, nullptr, &Capture, &big);
  EXPECT_EQ(kQXSuccess, big.status);
  EXPECT_EQ(16384 * 2 * 4, big.frame.dataSize);
}

TEST(Sequence, MandelbrotPixels3x3) {
  // Escape counts on the 3 x 3 grid (plane -2.0 .. 1.0 by 1.8 .. -1.2):
  // top-left k = 0, top-middle k = 1, the centre inside.
  const struct {
    int offset, index;
    // An escaped pixel has red = k / 63 x 255 + offset, and blue and green 80 more, each kept to 8
    // bits. For offset 200 and k = 1, red is 4 + 200 = 204 and blue is 284 - 256 = 28.
    uint8_t blue, green, red;
  } cases[] = {
      {0, 4, 0, 0, 0},                           // centre, -0.5 + 0.3i: inside
      {0, 0, 80, 80, 0},                         // -2.0 + 1.8i: k = 0
      {0, 1, 84, 84, 4},                         // -0.5 + 1.8i: k = 1
      {200, 0, 24, 24, 200},                     // sums taken modulo 256
      {200, 1, 28, 28, 204}, {200, 4, 0, 0, 0},  // inside points ignore the offset
  };
  for (const auto& c : cases) {
    QXPixelU8 px[9];
    // No expected value is 0x55, so a pixel left undrawn fails.
    std::memset(px, 0x55, sizeof px);
    GenerateMandelbrotImage(px, 3, 3, c.offset);
    EXPECT_EQ(c.blue, px[c.index].blue) << "offset " << c.offset << " pixel " << c.index;
    EXPECT_EQ(c.green, px[c.index].green) << "offset " << c.offset << " pixel " << c.index;
    EXPECT_EQ(c.red, px[c.index].red) << "offset " << c.offset << " pixel " << c.index;
    EXPECT_EQ(255, px[c.index].alpha);
  }
  // The grayscale form gives the bare band value, without the offset or the extra 80. A point
  // inside and one with k = 0 both come out as 0.
  uint8_t gray[9];
  GenerateMandelbrotGrayscale(gray, 3, 3);
  EXPECT_EQ(0, gray[0]);  // k = 0 gives 0
  EXPECT_EQ(4, gray[1]);
  EXPECT_EQ(0, gray[4]);

  // The colour and grayscale forms agree pixel by pixel on a larger image,
  // and bands 2 and 4 give 88 and 96.
  const int w = 64, h = 48;
  std::vector<QXPixelU8> colour(w * h);
  std::vector<uint8_t> grayscale(w * h);
  GenerateMandelbrotImage(colour.data(), w, h, 0);
  GenerateMandelbrotGrayscale(grayscale.data(), w, h);
  // Bands 2 and 4 have the values 8 and 16, and blue adds 80 to each. The flags make sure the loop
  // really met such pixels.
  bool saw88 = false, saw96 = false;
  for (int i = 0; i < w * h; ++i) {
    const QXPixelU8& p = colour[i];
    // With offset 0 this can only be a point inside, because an escaped pixel with red 0 has blue
    // 80.
    if (p.blue == 0 && p.red == 0) {
      EXPECT_EQ(0, grayscale[i]);
      continue;
    }
    EXPECT_EQ(grayscale[i], p.red) << i;
    // The cast repeats the generator's wrap to 8 bits: a gray of 189 gives 269 - 256 = 13.
    EXPECT_EQ(uint8_t(grayscale[i] + 80), p.blue) << i;
    saw88 |= p.blue == 88 && p.red == 8;
    saw96 |= p.blue == 96 && p.red == 16;
  }
  EXPECT_TRUE(saw88);
  EXPECT_TRUE(saw96);

  // Nothing is drawn for an empty size; one column or row draws finitely.
  QXPixelU8 untouched{1, 2, 3, 4};
  GenerateMandelbrotImage(&untouched, 0, 1, 0);
  GenerateMandelbrotImage(&untouched, 1, 0, 0);
  EXPECT_EQ(1, untouched.blue);
  QXPixelU8 column[3];
  GenerateMandelbrotImage(column, 1, 3, 0);
  EXPECT_EQ(80, column[0].blue);  // -2.0 + 1.8i escapes at once
}

// The top of the plane follows the image's shape: -1.2 + 3.0 x height / width gives 1.8 for 3 x 3
// and 0.55 for 12 x 7.
TEST(Sequence, MandelbrotPixelsOfAWideImage) {
  // Escape counts of a 12 x 7 image (-1 inside), worked out apart from the
  // code: the plane runs from 0.55 down to -1.2, so the rows are not
  // symmetric; pixel 16 escapes late (k = 110), past the band wrap at 63 and
  // well inside the 127 steps.
  const int kCounts[7][12] = {
      {0, 2, 2, 3, 4, 7, -1, -1, -1, 4, 2, 1},     {0, 3, 4, 23, 110, -1, -1, -1, -1, 6, 2, 1},
      {0, 6, 10, -1, -1, -1, -1, -1, -1, 5, 2, 1}, {0, 3, 4, 11, 9, -1, -1, -1, -1, 12, 2, 1},
      {0, 2, 2, 2, 4, 7, -1, -1, 10, 4, 2, 1},     {0, 1, 2, 2, 2, 3, 4, 15, 3, 2, 1, 1},
      {0, 0, 1, 1, 2, 2, 2, 2, 1, 1, 1, 1},
  };
  // Band values: k / 63 x 255, low 8 bits.
  const auto band = [](int k) -> uint8_t {
    // Fractions are cut off, not rounded up: 23 / 63 x 255 = 93.1 gives 93. The cases cover just
    // the counts found in the table.
    switch (k) {
      case 0:
        return 0;
      case 1:
        return 4;
      case 2:
        return 8;
      case 3:
        return 12;
      case 4:
        return 16;
      case 5:
        return 20;
      case 6:
        return 24;
      case 7:
        return 28;
      case 9:
        return 36;
      case 10:
        return 40;
      case 11:
        return 44;
      case 12:
        return 48;
      case 15:
        return 60;
      case 23:
        return 93;
      case 110:
        return 189;  // 445, wrapped
    }
    // A count added to the table without its band value fails here instead of being compared with
    // a silent 0.
    ADD_FAILURE() << "no band for " << k;
    return 0;
  };
  // Large enough to make some sums wrap: k = 23 gives red 193, but blue 273 - 256 = 17.
  const int offset = 100;
  QXPixelU8 colour[7 * 12];
  uint8_t gray[7 * 12];
  GenerateMandelbrotImage(colour, 12, 7, offset);
  GenerateMandelbrotGrayscale(gray, 12, 7);
  for (int y = 0; y < 7; ++y) {
    for (int x = 0; x < 12; ++x) {
      const int i = y * 12 + x, k = kCounts[y][x];
      const QXPixelU8& p = colour[i];
      EXPECT_EQ(255, p.alpha) << i;
      // Must come before the call to band, which has no value for -1. The offset leaves these
      // points black.
      if (k < 0) {
        EXPECT_EQ(0, p.blue | p.green | p.red) << i;
        EXPECT_EQ(0, gray[i]) << i;
        continue;
      }
      const uint8_t v = band(k);
      EXPECT_EQ(v, gray[i]) << i;
      EXPECT_EQ(uint8_t(v + offset), p.red) << i;
      EXPECT_EQ(uint8_t(v + offset + 80), p.blue) << i;
      EXPECT_EQ(p.blue, p.green) << i;
    }
  }
  EXPECT_EQ(33, colour[16].red);  // 189 + 100, modulo 256
}

// Stands for a player render session, which holds its sequence.
struct HoldsSequence {
  // A strong reference. Once the sequence holds a session that owns this, the two keep each other
  // alive.
  boost::shared_ptr<QXSequence> sequence;
};

TEST(Sequence, UnReferenceBreaksTheCycleWithPlayerSessions) {
  boost::weak_ptr<QXSequence> weak;
  {
    const auto seq = QXSequence::Create(Rational(0), nullptr, nullptr);
    weak = seq;
    // With no sessions set, the call must leave the sequence usable, as the lines after it go on
    // using it.
    seq->UnReference();  // no sessions: nothing
    EXPECT_FALSE(seq->HasPlayerRenderSessions());
    const auto audio = boost::make_shared<HoldsSequence>(HoldsSequence{seq});
    const auto video = boost::make_shared<HoldsSequence>(HoldsSequence{seq});
    // Session handles that own what holds the sequence.
    seq->SetPlayerAudioRenderSession(boost::shared_ptr<AudioSequenceRenderSession>(
        audio, reinterpret_cast<AudioSequenceRenderSession*>(audio.get())));
    // The aliasing constructor shares ownership of the holder but stores a pointer of another
    // type. No session object stands behind that pointer, so it serves for ownership only and must
    // not be dereferenced.
    seq->SetPlayerVideoRenderSession(boost::shared_ptr<VideoSequenceRenderSession>(
        video, reinterpret_cast<VideoSequenceRenderSession*>(video.get())));
  }
  ASSERT_FALSE(weak.expired());  // the cycle keeps it
  // The temporary from lock() keeps the sequence alive until the end of this statement. It is
  // destroyed there, after UnReference has returned, so the next line already finds it expired.
  weak.lock()->UnReference();
  EXPECT_TRUE(weak.expired());
}

TEST(Sequence, DestructionDropsTheCachesReadyNotifications) {
  // Declared outside the block so that the cache outlives the sequence and can still be asked for
  // its count.
  boost::shared_ptr<QXClipMediaCache> cache;
  {
    const auto seq = QXSequence::Create(Rational(0), nullptr, nullptr);
    cache = QXClipMediaCache::Of(*seq);
    ASSERT_TRUE(cache);
    // The procedure does nothing and the entry is null, as only the number of registrations
    // matters here.
    cache->RegisterReadyNotification([](auto, auto) {}, boost::shared_ptr<ClipEntry>(),
                                     tovcore::utility::Guid::CreateUnique(), 1);
    EXPECT_EQ(1u, cache->GetReadyNotificationCount());
  }
  // The cache is still alive through the test's own pointer, so the count fell because the
  // sequence's destruction removed the registration, not because the cache went away.
  EXPECT_EQ(0u, cache->GetReadyNotificationCount());
}

}  // namespace
