/*
 * These tests drive a layer update through the places its frame can come from: its own memory, a
 * still frame used in place, a shared-memory block and a player frame. The helpers build frames
 * with known bytes, sizes and reference counts, so a test can tell by pointer, pixel value or map
 * count whether a frame was copied, borrowed or released. Shared blocks are mapped only when a
 * frame is first asked for, so the order of setting, querying and destroying matters in those
 * tests. The last test covers the transaction that groups updates by layer name, with its frame
 * rate and its trace dump.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "base/KroffTypes.h"
#include "base/VistaroErrorManager.h"
#include "model/QXFrameHeader.h"
#include "model/QXLayer.h"
#include "model/QXLayerPropertyUpdate.h"
#include "model/QXLayerTransaction.h"
#include "model/QXStillFrame.h"
#include "support/TraceCapture.h"
#include "tovplayer/Frames.h"

using namespace Vistarix;
using tovmediatypes::VideoFrameHeader;

namespace {

// A frame in a real POSIX shared-memory segment, mapped on demand, counting
// maps and unmaps. The first `nullMaps` maps answer null.
class ShmFrame : public processcoordination::BinaryReference {
 public:
  // The bytes are written through a temporary mapping that is gone before the constructor returns.
  // It bypasses MapIntoCurrentProcess, so mMaps and mUnmaps start at zero and count only what the
  // update under test does.
  ShmFrame(size_t size, const std::function<void(uint8_t*)>& fill, int nullMaps = 0)
      : mSize(size), mNullMaps(nullMaps) {
    static int counter = 0;
    // Process id plus counter keep names apart between parallel runs and within one run; O_EXCL
    // below makes shm_open fail rather than share an existing segment.
    mName = "/vx-layerupdate-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    mFd = shm_open(mName.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    EXPECT_GE(mFd, 0);
    EXPECT_EQ(ftruncate(mFd, off_t(size)), 0);
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, mFd, 0);
    fill(static_cast<uint8_t*>(p));
    munmap(p, size);
  }
  // Unlinking removes the name from the system, which would otherwise keep the segment after the
  // process ends.
  ~ShmFrame() override {
    close(mFd);
    shm_unlink(mName.c_str());
  }
  uint64_t Size() const override { return mSize; }
  void* MapIntoCurrentProcess() override {
    // Counted before the null answer, so a refused attempt shows up in mMaps although nothing has
    // to be unmapped for it.
    ++mMaps;
    if (mNullMaps > 0) {
      --mNullMaps;
      return nullptr;
    }
    void* p = mmap(nullptr, mSize, PROT_READ, MAP_SHARED, mFd, 0);
    // mmap reports failure as MAP_FAILED, which is not null, so it is translated to the null that
    // callers test for.
    return p == MAP_FAILED ? nullptr : p;
  }
  void UnmapFromCurrentProcess(void* address) override {
    ++mUnmaps;
    munmap(address, mSize);
  }
  int mMaps = 0, mUnmaps = 0;

 private:
  std::string mName;
  int mFd = -1;
  size_t mSize;
  int mNullMaps;
};

// A still frame of a subclass type: counts as shared memory, not as a still frame in place.
class DerivedStillFrame : public QXStillFrame {
 public:
  using QXStillFrame::QXStillFrame;
};

// A 2 x 2 frame with 8 bytes per row: 16 pixel bytes, hence a total of 128 + 16. Header and pixels
// are separate members, so the pixel address can't be derived from the header address and has to
// come from GetVideoFrameBaseAddress.
class TestPlayerFrame : public tovplayer::VideoFrameData {
 public:
  TestPlayerFrame() { WriteBGRAFrameHeader(mHeader, 128 + 16, 2, 2, 1, 1, 8); }
  const VideoFrameHeader* GetVideoFrameHeader() const override { return &mHeader; }
  const uint8_t* GetVideoFrameBaseAddress() const override { return mPixels; }
  void Reset() override {}
  VideoFrameHeader mHeader;
  uint8_t mPixels[16] = {};
};

// A 4 x 2 BGRA frame of header + pixels, in `bytes`.
void FillBGRA(uint8_t* bytes, uint32_t version = 6, uint32_t extra = 0) {
  auto* h = reinterpret_cast<VideoFrameHeader*>(bytes);
  WriteBGRAFrameHeader(*h, 128 + extra + 32, 4, 2, 1, 1, 16);
  // Set after the helper has run, so these two values stand whatever it wrote there.
  h->version = version;
  h->extraOffset = extra;
  // The extra offset counts only above version 5: with extra = 32 the pixels start at byte 160 for
  // version 6 and at byte 128 for version 5. Pixel bytes run from 1 to 32, so a first byte of 1
  // proves that a reader found the right start.
  const size_t first = 128 + (version > 5 ? extra : 0);
  for (size_t i = 0; i < 32; ++i) bytes[first + i] = uint8_t(i + 1);
}

QXStillFramePtr StillFrame(int w, int h) {
  QXVideoFrameInfo info;
  // Fields not set below stay zero instead of holding stack garbage.
  std::memset(&info, 0, sizeof info);
  info.pixelProperties = ConvertPixelProperties(tovmediatypes::kPixelFormat_BGRA_4444_8u.properties);
  info.bounds = QXRect{0, 0, w, h};
  return QXStillFrame::Create(info);
}

QXLayerProperties Record(const std::string& name, float width, float height) {
  QXLayerProperties p;
  // The name goes in before the defaults are filled in; the tests rely on it surviving that call.
  p.mName = name;
  QXLayerPropertyUpdate::GetDefaultProperties(p, width, height);
  return p;
}

}  // namespace

TEST(LayerUpdateTest, ConstructorsAndHeaderOnlyFrames) {
  auto root = boost::make_shared<QXRootLayer>("root", 640.0f, 480.0f);
  // Expected header values per way of building an update. A total of 128 means a header alone;
  // anything larger means pixels follow it.
  struct Case {
    const char* what;
    std::function<QXLayerPropertyUpdatePtr()> make;
    int32_t width, height, rowBytes;
    uint32_t total;
  } cases[] = {
      {"root", [&] { return boost::make_shared<QXLayerPropertyUpdate>(root); }, 640, 480, 2560, 128},
      {"properties 10.7 x 5.2",
       [] {
         auto u = boost::make_shared<QXLayerPropertyUpdate>();
         // The width is cut to 10, but the row length comes from the uncut width: 10.7 * 4 = 42.8
         // gives 42, not 10 * 4 = 40.
         u->SetLayerProperties(Record("p", 10.7f, 5.2f));
         return u;
       },
       10, 5, 42, 128},
      {"NaN and negative size",
       [] {
         auto u = boost::make_shared<QXLayerPropertyUpdate>();
         // Neither value converts to a usable integer size, so both are expected as 0, and the row
         // length with them.
         u->SetLayerProperties(Record("p", std::numeric_limits<float>::quiet_NaN(), -3.0f));
         return u;
       },
       0, 0, 0, 128},
      {"root with pixels",
       [&] {
         // Three rows of 12 bytes are 36 pixel bytes, which gives the total of 128 + 36 = 164 and
         // the same allocation size.
         std::vector<uint8_t> px(12 * 3, 7);
         return boost::make_shared<QXLayerPropertyUpdate>(root, 1, 1, 3, 3, 12, px.data());
       },
       3, 3, 12, 128 + 36},
  };
  for (const Case& c : cases) {
    auto u = c.make();
    const VideoFrameHeader* h = u->GetHeader();
    // An assertion rather than an expectation, because the lines below dereference the header.
    ASSERT_NE(h, nullptr) << c.what;
    EXPECT_EQ(h->headerSize, 128u);
    EXPECT_EQ(h->version, 6u);
    EXPECT_EQ(h->totalSize, c.total) << c.what;
    EXPECT_EQ(h->formatName, tovmediatypes::kPixelFormat_BGRA_4444_8u.name);
    EXPECT_EQ(h->formatProperties, tovmediatypes::kPixelFormat_BGRA_4444_8u.properties);
    EXPECT_EQ(h->boundsRight, c.width) << c.what;
    EXPECT_EQ(h->boundsBottom, c.height) << c.what;
    EXPECT_EQ(h->width2, c.width);
    EXPECT_EQ(h->height3, c.height);
    EXPECT_EQ(h->rowBytes, c.rowBytes) << c.what;
    EXPECT_EQ(h->parNumerator, 1u);
    EXPECT_EQ(h->parDenominator, 1u);
    EXPECT_EQ(h->extraOffset, 0u);
    EXPECT_EQ(h->field40, 1u);
    EXPECT_EQ(u->HasPixels(), c.total > 128);
    EXPECT_TRUE(u->IsOwnMemory());
    EXPECT_EQ(u->GetAllocSize(), int32_t(c.total));
  }
  // The root update's properties: centre (320, 240); the record keeps its name.
  QXLayerPropertyUpdate fromRoot(root);
  EXPECT_EQ(fromRoot.GetProperties().Property(kQXCenterX), 320.0f);
  EXPECT_EQ(fromRoot.GetProperties().Property(kQXCenterY), 240.0f);
  QXLayerPropertyUpdate fromRecord;
  fromRecord.SetLayerProperties(Record("named", 10.7f, 5.2f));
  EXPECT_EQ(fromRecord.GetProperties().mName, "named");
  EXPECT_EQ(fromRecord.GetProperties().Property(kQXWidth), 10.7f);
  // The pixel constructor takes a fresh frame GUID each time.
  std::vector<uint8_t> px(16, 1);
  QXLayerPropertyUpdate a(root, 1, 1, 2, 2, 8, px.data()), b(root, 1, 1, 2, 2, 8, px.data());
  EXPECT_NE(a.GetProperties().mFrameGuid, b.GetProperties().mFrameGuid);
  EXPECT_EQ(std::memcmp(a.GetBaseAddress(), px.data(), 16), 0);

  QXLayerPropertyUpdate empty;
  EXPECT_EQ(empty.GetHeader(), nullptr);
  EXPECT_EQ(empty.GetBaseAddress(), nullptr);
  EXPECT_FALSE(empty.HasPixels());
  // Braces are needed here: with parentheses the statement would parse as the declaration of a
  // function named QXRootLayerPtr, and no constructor would run.
  EXPECT_THROW(QXLayerPropertyUpdate{QXRootLayerPtr()}, VistarixException);
}

TEST(LayerUpdateTest, OwnFramesAreReusedAndChecked) {
  QXLayerPropertyUpdate u;
  std::vector<uint8_t> first(16 * 4, 1), second(16 * 4, 2);
  u.SetLayerVideoFrameData(1, 1, 4, 4, 16, first.data());
  // Kept as a bare pointer for the rest of the test. It shows that the buffer is reused for an
  // equal size and that a refused call leaves the old frame where it was.
  const VideoFrameHeader* h = u.GetHeader();
  u.SetLayerVideoFrameData(1, 1, 4, 4, 16, second.data());
  EXPECT_EQ(u.GetHeader(), h);  // same size: same buffer
  EXPECT_EQ(std::memcmp(u.GetBaseAddress(), second.data(), second.size()), 0);

  // Each row breaks one rule: no negative sizes, at least 4 bytes per pixel in a row (15 is less
  // than 4 * 4), and a total that fits. In 32 bits, 2^22 * 2^12 would wrap to 0 and look harmless.
  // The last row's length matches its width exactly, as INT32_MAX / 4 * 4 = INT32_MAX - 3, so only
  // the multiplication by 64 rows can reveal it.
  const struct {
    int32_t width, height, rowBytes;
    bool pixels;
  } refused[] = {
      {-1, 4, 16, false},
      {4, -1, 16, false},
      {4, 4, -16, true},
      {4, 4, 15, true},
      {1 << 20, 1 << 12, 1 << 22, true},  // 2^34 bytes
      {INT32_MAX / 4, 64, INT32_MAX - 3, true},
  };
  for (const auto& r : refused) {
    // The source holds just 64 bytes, so the refusal has to come before any pixel is copied.
    EXPECT_THROW(u.SetLayerVideoFrameData(1, 1, r.width, r.height, r.rowBytes, r.pixels ? first.data() : nullptr),
                 VistarixException)
        << r.width << " " << r.height << " " << r.rowBytes;
    EXPECT_EQ(u.GetHeader(), h);  // the frame held before stays
  }
  // Without pixels a large size is only a header.
  u.SetLayerVideoFrameData(1, 1, 1 << 20, 1 << 12, 1 << 22, nullptr);
  EXPECT_EQ(u.GetHeader()->totalSize, 128u);
}

TEST(LayerUpdateTest, BaseAddressFollowsVersionAndExtraOffset) {
  for (uint32_t version : {5u, 6u}) {
    // Header, extra block and pixels: 192 bytes for both versions. In version 5 the pixels sit
    // directly behind the header and the last 32 bytes stay unused.
    const size_t size = 128 + 32 + 32;
    auto data = boost::make_shared<ShmFrame>(size, [&](uint8_t* b) { FillBGRA(b, version, 32); });
    QXLayerProperties record = Record("shm", 4, 2);
    record.mBinaryData = data;
    QXLayerPropertyUpdate u;
    u.SetLayerVideoFrameDataFromBinaryData(record);
    EXPECT_TRUE(u.IsPCMemory());
    // Asking for the header performs the mapping, so base is the start of the mapped block and the
    // pixel address can be checked as an offset from it.
    const auto* base = reinterpret_cast<const uint8_t*>(u.GetHeader());
    ASSERT_NE(base, nullptr) << version;
    EXPECT_EQ(u.GetBaseAddress(), base + (version > 5 ? 160 : 128));
    EXPECT_EQ(u.GetBaseAddress()[0], 1);
  }
}

TEST(LayerUpdateTest, StillFramesAreUsedInPlace) {
  auto still = StillFrame(4, 2);
  still->GetPixels()[0] = 99;
  {
    // The inner scope ends both the record and the update, so the use count after it shows whether
    // either left a reference behind.
    QXLayerProperties record = Record("photo", 4, 2);
    record.mBinaryData = still;
    QXLayerPropertyUpdate u;
    u.SetLayerVideoFrameDataFromBinaryData(record);
    EXPECT_TRUE(u.IsStillFrame());
    EXPECT_FALSE(u.IsPCMemory() || u.IsOwnMemory() || u.IsPlayerFrame());
    // Equal addresses, not equal contents, are what prove that the frame was not copied.
    EXPECT_EQ(u.GetHeader(), still->GetHeader());
    EXPECT_EQ(u.GetBaseAddress(), still->GetPixels());
  }
  EXPECT_EQ(still->GetPixels()[0], 99);  // the frame outlives the update
  EXPECT_EQ(still.use_count(), 1);

  // A subclass of QXStillFrame is not exactly a still frame: shared memory, mapped on demand.
  auto* buffer = static_cast<uint8_t*>(std::calloc(1, 160));
  FillBGRA(buffer);
  QXLayerProperties record = Record("derived", 4, 2);
  record.mBinaryData = boost::make_shared<DerivedStillFrame>(buffer, tovcore::utility::Guid::CreateUnique());
  QXLayerPropertyUpdate u;
  u.SetLayerVideoFrameDataFromBinaryData(record);
  EXPECT_TRUE(u.IsPCMemory());
  // Mapping this frame answers the buffer it was built over, so even on the shared-memory path the
  // header is found at the original address.
  EXPECT_EQ(static_cast<const void*>(u.GetHeader()), buffer);
}

TEST(LayerUpdateTest, SharedMemoryIsMappedOnceOnFirstUse) {
  auto data = boost::make_shared<ShmFrame>(
      160, [](uint8_t* b) { FillBGRA(b); }, 1);
  {
    QXLayerProperties record = Record("shm", 4, 2);
    record.mBinaryData = data;
    QXLayerPropertyUpdate u;
    u.SetLayerVideoFrameDataFromBinaryData(record);
    // Setting the record only stores the reference; no mapping takes place until a frame is asked
    // for.
    EXPECT_EQ(data->mMaps, 0);
    EXPECT_EQ(u.GetHeader(), nullptr);  // the first mapping answers null
    EXPECT_EQ(data->mMaps, 1);
    ASSERT_NE(u.GetHeader(), nullptr);  // tried again
    EXPECT_EQ(u.GetBaseAddress()[31], 32);
    u.GetHeader();
    u.Map();
    // One refused attempt plus one that succeeded. The two calls just above find the block already
    // mapped and add nothing.
    EXPECT_EQ(data->mMaps, 2);
    EXPECT_EQ(data->mUnmaps, 0);
  }
  // Only the successful mapping is handed back, when the update is destroyed; the null answer has
  // no counterpart here.
  EXPECT_EQ(data->mUnmaps, 1);
}

// A mapped block whose header contradicts its real size is given up for good: it is unmapped at
// once and later queries answer null. That differs from a null mapping, which is tried again on
// the next query.
TEST(LayerUpdateTest, HostileSharedHeadersAreNoFrame) {
  const struct {
    const char* what;
    size_t block;
    std::function<void(uint8_t*)> fill;
  } cases[] = {
      {"truncated block", 100, [](uint8_t*) {}},
      {"pixels cut off", 150, [](uint8_t* b) { FillBGRA(b); }},  // the header claims 160 bytes
      {"extra offset past the block", 160,
       [](uint8_t* b) {
         FillBGRA(b);
         // FillBGRA writes version 6 by default, so the offset counts and would put the pixels
         // about 2 GB behind the header.
         reinterpret_cast<VideoFrameHeader*>(b)->extraOffset = 0x7FFFFFFF;
       }},
      {"rows past the block", 160,
       [](uint8_t* b) {
         FillBGRA(b);
         // The total agrees with the block, so only the row count is wrong: 1000 rows of 16 bytes
         // need 16000 bytes where 32 are present. Checking the total alone would miss it.
         reinterpret_cast<VideoFrameHeader*>(b)->totalSize = 160;
         reinterpret_cast<VideoFrameHeader*>(b)->boundsBottom = 1000;
       }},
      {"header size", 160,
       [](uint8_t* b) {
         FillBGRA(b);
         // Larger than the whole block, while the other header fields still describe a valid
         // frame.
         reinterpret_cast<VideoFrameHeader*>(b)->headerSize = 4096;
       }},
  };
  for (const auto& c : cases) {
    auto data = boost::make_shared<ShmFrame>(c.block, c.fill);
    QXLayerProperties record = Record("shm", 4, 2);
    record.mBinaryData = data;
    {
      QXLayerPropertyUpdate u;
      u.SetLayerVideoFrameDataFromBinaryData(record);
      EXPECT_EQ(u.GetHeader(), nullptr) << c.what;
      EXPECT_EQ(u.GetBaseAddress(), nullptr) << c.what;
      EXPECT_FALSE(u.HasPixels());
      // Three queries have been made by now, so a count of 1 shows that the rejection is
      // remembered.
      EXPECT_EQ(data->mMaps, 1) << c.what;  // not mapped again
      // Checked while the update is still alive: the unmapping belongs to the rejection, not to
      // the destructor. The same check after the scope shows that the destructor doesn't repeat
      // it.
      EXPECT_EQ(data->mUnmaps, 1) << c.what;
    }
    EXPECT_EQ(data->mUnmaps, 1) << c.what;
  }
}

TEST(LayerUpdateTest, EveryChangeOfMode) {
  // Each setter from each starting mode: exactly one mode afterwards, nothing
  // leaked or unmapped twice (the sanitizer build checks the memory).
  auto shm = boost::make_shared<ShmFrame>(160, [](uint8_t* b) { FillBGRA(b); });
  auto still = StillFrame(4, 2);
  auto player = boost::make_shared<TestPlayerFrame>();
  std::vector<uint8_t> pixels(32, 5);
  // The first two both report own memory and differ only in whether pixels follow the header.
  enum Mode { kOwn, kOwnHeader, kStill, kShared, kPlayer };
  auto set = [&](QXLayerPropertyUpdate& u, Mode m) {
    QXLayerProperties record = Record("layer", 4, 2);
    switch (m) {
      case kOwn:
        u.SetLayerVideoFrameData(1, 1, 4, 2, 16, pixels.data());
        break;
      case kOwnHeader:
        u.SetLayerProperties(record);
        break;
      case kStill:
        record.mBinaryData = still;
        u.SetLayerVideoFrameDataFromBinaryData(record);
        break;
      case kShared:
        record.mBinaryData = shm;
        u.SetLayerVideoFrameDataFromBinaryData(record);
        break;
      case kPlayer:
        u.SetLayerVideoFrameDataFromVideoFrameData(record, player);
        break;
    }
  };
  auto check = [&](QXLayerPropertyUpdate& u, Mode m, const std::string& what) {
    // The four flags are summed, so both no mode and two modes at once fail the check.
    const int modes = int(u.IsOwnMemory()) + int(u.IsStillFrame()) + int(u.IsPCMemory()) + int(u.IsPlayerFrame());
    EXPECT_EQ(modes, 1) << what;
    // For a shared block this call does the mapping. Without it, leaving the shared mode would
    // have nothing to unmap and the counts would prove little.
    const VideoFrameHeader* h = u.GetHeader();
    // Inside a lambda a failed assertion leaves only the lambda; the loop goes on with the next
    // pair.
    ASSERT_NE(h, nullptr) << what;
    switch (m) {
      case kOwn:
        EXPECT_TRUE(u.IsOwnMemory());
        EXPECT_EQ(u.GetBaseAddress()[0], 5) << what;
        break;
      case kOwnHeader:
        EXPECT_TRUE(u.IsOwnMemory());
        EXPECT_FALSE(u.HasPixels()) << what;
        break;
      case kStill:
        EXPECT_EQ(h, still->GetHeader()) << what;
        break;
      case kShared:
        EXPECT_TRUE(u.IsPCMemory());
        EXPECT_EQ(u.GetBaseAddress()[0], 1) << what;
        break;
      case kPlayer:
        EXPECT_EQ(h, &player->mHeader) << what;
        EXPECT_EQ(u.GetBaseAddress(), player->mPixels);
        break;
    }
  };
  const Mode all[] = {kOwn, kOwnHeader, kStill, kShared, kPlayer};
  for (Mode from : all)
    for (Mode to : all) {
      const std::string what = std::to_string(int(from)) + " -> " + std::to_string(int(to));
      // One block serves every pair, so the counters keep growing and only their increase within
      // this pair is compared.
      const int maps = shm->mMaps, unmaps = shm->mUnmaps;
      {
        // The update has to be destroyed before the comparison, since its destructor may hand back
        // the last mapping.
        QXLayerPropertyUpdate u;
        set(u, from);
        check(u, from, what);
        set(u, to);
        check(u, to, what);
      }
      EXPECT_EQ(shm->mMaps - maps, shm->mUnmaps - unmaps) << what;  // every mapping handed back once
    }
  // Only the test's own reference is left, so no update kept one after a change of mode or its
  // destruction.
  EXPECT_EQ(player.use_count(), 1);
  EXPECT_EQ(still.use_count(), 1);
}

TEST(LayerUpdateTest, CopyToLayerAndRootProperties) {
  auto root = boost::make_shared<QXRootLayer>("root", 100.0f, 50.0f);
  root->mProperties.mDumpLayer = true;
  QXLayerPropertyUpdate u(root);
  QXLayerProperties record = Record("other", 20, 10);
  record.Property(kQXOpacity) = 0.25f;
  record.Property(kQXCenterX) = 7.0f;
  record.BackgroundColor()[2] = 0.5f;
  record.Transform()[12] = 3.0f;
  // These two flags are set against the values the target layer has. The copy is expected to leave
  // them alone, as it does the target's name and frame GUID, while size, position, opacity, colour
  // and transform are taken over.
  record.mHidden = true;
  record.mMaskToBounds = false;
  u.SetLayerProperties(record);

  auto layer = boost::make_shared<QXLayer>("target", 1.0f, 1.0f);
  const auto guid = layer->mProperties.mFrameGuid;
  u.CopyLayerPropertiesToLayer(layer);
  EXPECT_EQ(layer->mProperties.Property(kQXOpacity), 0.25f);
  EXPECT_EQ(layer->mProperties.Property(kQXCenterX), 7.0f);
  EXPECT_EQ(layer->mProperties.Property(kQXWidth), 20.0f);
  EXPECT_EQ(layer->mProperties.BackgroundColor()[2], 0.5f);
  EXPECT_EQ(layer->mProperties.Transform()[12], 3.0f);
  EXPECT_FALSE(layer->mProperties.mHidden);
  EXPECT_TRUE(layer->mProperties.mMaskToBounds);
  EXPECT_EQ(layer->mProperties.mName, "target");
  EXPECT_EQ(layer->mProperties.mFrameGuid, guid);

  QXLayerProperties out;
  // Answers the root layer's properties, not the record set above: the name is "root", not
  // "other".
  u.GetLayerProperties(out);
  EXPECT_EQ(out.mName, "root");
  EXPECT_TRUE(out.mDumpLayer);
  // The update does not keep its root alive. Once the root is gone the call leaves its argument as
  // it was, which the preset name makes visible.
  root.reset();
  QXLayerProperties untouched;
  untouched.mName = "kept";
  u.GetLayerProperties(untouched);
  EXPECT_EQ(untouched.mName, "kept");
}

TEST(LayerTransactionTest, DefaultsReplacementAndDump) {
  boost::weak_ptr<QXRootLayer> weakRoot;
  QXLayerTransactionPtr t;
  {
    auto root = boost::make_shared<QXRootLayer>("root", 10.0f, 10.0f);
    weakRoot = root;
    t = QXLayerTransaction::Create(root);
  }
  // Unlike an update, the transaction owns its root: the test's own reference ended with the scope
  // above.
  EXPECT_FALSE(weakRoot.expired());
  EXPECT_TRUE(t->mLayerUpdates.empty());
  EXPECT_EQ(t->mYDownSampleFactor, 1);
  EXPECT_EQ(t->mFrameRate.numerator, 0);
  EXPECT_EQ(t->mFrameRate.denominator, 1);
  EXPECT_EQ(t->mFramesDropped, 0);
  EXPECT_EQ(t->mFrameNumber, 0);
  EXPECT_EQ(t->GetDisplayedFrameRate(), 0.0);  // nothing measured: 0, not an inverted 0
  // The measured frame duration travels as {ticks, ticks per second}, as set:
  // the display hands exactly that pair on.
  t->mFrameRate = _QXRate64{8467200000LL, 254016000000LL};
  EXPECT_EQ(t->mFrameRate.numerator, 8467200000LL);
  EXPECT_EQ(t->mFrameRate.denominator, 254016000000LL);
  EXPECT_DOUBLE_EQ(t->GetDisplayedFrameRate(), 30.0);
  t->mFrameRate = _QXRate64{8475667200LL, 254016000000LL};
  EXPECT_NEAR(t->GetDisplayedFrameRate(), 29.97, 0.001);
  t->mFrameRate = _QXRate64{-1, 254016000000LL};
  EXPECT_EQ(t->GetDisplayedFrameRate(), 0.0);

  auto update = [](const std::string& name) {
    auto u = boost::make_shared<QXLayerPropertyUpdate>();
    u->SetLayerProperties(Record(name, 4, 4));
    return u;
  };
  auto first = update("a-layer"), second = update("a-layer");
  t->AddUpdate("a-layer", first);
  t->AddUpdate("a-layer", second);
  EXPECT_EQ(t->mLayerUpdates.size(), 1u);
  EXPECT_EQ(t->FindUpdate("a-layer"), second);
  EXPECT_FALSE(t->FindUpdate("missing"));
  EXPECT_EQ(t->mLayerUpdates.count("missing"), 0u);  // looking up does not insert
  t->AddUpdate("B-layer", update("B-layer"));
  // A null update is stored like any other, but the dump below must pass over it without a line.
  t->AddUpdate("empty", QXLayerPropertyUpdatePtr());
  t->mFrameNumber = 42;

  // Has to exist before the dump, as it collects the lines written while it is alive.
  TraceCapture capture("QXLayer:6");
  t->DumpQXLayerTransaction();
  std::vector<std::string> headers;
  for (const std::string& line : capture.Messages("QXLayer"))
    if (line.rfind("-----", 0) == 0 || line.rfind("----LayerPropertyUpdate", 0) == 0) headers.push_back(line);
  // Sorted by name in byte order, not by insertion: 'B' (66) comes before 'a' (97), although
  // "a-layer" was added first.
  const std::vector<std::string> expected = {"----- QXLayerTransaction ----- <42>",
                                             "----LayerPropertyUpdate ----<B-layer>",
                                             "----LayerPropertyUpdate ----<a-layer>"};
  EXPECT_EQ(headers, expected);
  // One line for the transaction and 15 for each of the two non-null updates, 31 in all.
  EXPECT_EQ(capture.Messages("QXLayer").size(), 1u + 2 * 15);
}
