// Every exported picture as the user sees it: a document of a photo and a
// video clip, each with a white marker near its top left, under a look that
// raises red, exported as a host exports (the C functions, the bundle, the
// encoder program), and chosen frames of the movie compared with the
// engine's own picture of the same time (a paused player on a view of the
// host) and with the sources themselves (the photo and the clip's frame as
// ffmpeg decodes them, the look applied by hand): the photo, its fade in from
// black, the clip moving in over it from the right, and the clip alone.
//
// The measure is the PSNR of the colour channels. The export is H.264 4:2:0
// at a high bit rate: against the sources (their own coding, the look's
// table, the scaler) its frames keep 38 to 47 dB; against the player's
// picture 36 to 44 dB, and 31 to 32 dB where the player draws the clip from
// its 4:2:0 frames and the export from the media server's BGRA ones. Turned
// upside down, mirrored or with red and blue swapped, any of these pictures
// puts the quadrants, the marker and the clip's bars on other colours and
// falls to 1 to 16 dB; without the look (red 40 lower everywhere) the photo
// gives 21 dB. The thresholds, 30 dB against the sources and 26 dB against
// the player, sit between, and the test checks for each compared frame that
// the source or the player's picture turned these ways falls below them.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "export/ExportHost.h"
#include "export/MovieProbe.h"
#include "support/HostCalls.h"
#include "support/MediaFixtures.h"
#include "support/NotifyRecorder.h"
#include "support/TestImages.h"
#include "vistarix/Vistaro.h"

namespace fs = std::filesystem;
using namespace exporttest;

namespace {

constexpr int kWidth = 640, kHeight = 360, kRate = 30;
constexpr int kPhotoSegmentFrames = 90;  // the photo over [0 s, 3 s), the clip over [3 s, 6 s)
constexpr int kExportFrames = 180;
constexpr int kLookRed = 40;
// Against the engine's own picture of the same time, and against the sources.
constexpr double kSameRender = 26.0, kSameSource = 30.0;

const char kPreset[] =
    "name = pictures\ncontainer = mp4\nvideo-codec = h264\nwidth = 640\nheight = 360\nframe-rate = 30\n"
    "video-bit-rate = 12000000\naudio-codec = aac\naudio-sample-rate = 48000\naudio-channels = 2\n";

// The photo: four quadrants of colours far from one another and from their
// own mirror images, and the marker.
uint8_t PhotoSample(int x, int y, int c) {
  if (x >= 40 && x < 200 && y >= 20 && y < 60) return 235;  // the marker
  static const uint8_t kQuadrants[4][3] = {{170, 40, 40}, {40, 150, 40}, {40, 40, 170}, {140, 140, 140}};
  const uint8_t* q = kQuadrants[(y >= kHeight / 2 ? 2 : 0) + (x >= kWidth / 2 ? 1 : 0)];
  return q[c];
}

const char* const kDocument = R"({
  "bounds": { "width": 640, "height": 360 },
  "layertree_map": {
    "0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9": {
      "bounds": { "width": "$width", "height": "$height" },
      "position": { "x": "$centerX", "y": "$centerY" },
      "sublayers": [ {
        "bounds": { "width": "$width", "height": "$height" },
        "position": { "x": "$centerX", "y": "$centerY" },
        "contentsGravityFill": true,
        "contents": { "type": "photo", "asset": "$photo" } } ]
    },
    "1A2B3C4D-5E6F-4071-8293-B4C5D6E7F809": {
      "bounds": { "width": "$width", "height": "$height" },
      "position": { "x": "$centerX", "y": "$centerY" },
      "sublayers": [ {
        "bounds": { "width": "$width", "height": "$height" },
        "position": { "x": "$centerX", "y": "$centerY" },
        "contents": { "type": "video", "asset": "$clip" } } ]
    }
  },
  "section": {
    "look": "look.png",
    "audio": { "transitionPoints": [0.0, 3.0, 6.0], "volume": 0.8,
               "contents": { "type": "audio", "asset": "bed.m4a" } },
    "segments": [
      { "beginTime": 0.0, "duration": 3.0, "layerTree": "0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9",
        "parameters": { "$photo": "photo.jpg" },
        "transition": { "type": "fade", "subtype": "in", "duration": 1.0 } },
      { "beginTime": 3.0, "duration": 3.0, "layerTree": "1A2B3C4D-5E6F-4071-8293-B4C5D6E7F809",
        "parameters": { "$clip": "clip.mp4" },
        "transition": { "type": "moveIn", "subtype": "fromRight", "duration": 1.0 } }
    ]
  }
})";

// ---- pictures ----

double Psnr(const Picture& a, const Picture& b) {
  if (a.width != b.width || a.height != b.height || a.bgra.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.bgra.size(); ++i)
    if (i % 4 != 3) {
      const double d = double(a.bgra[i]) - double(b.bgra[i]);
      sum += d * d;
    }
  const double mse = sum / (double(a.bgra.size()) * 3 / 4);
  return mse <= 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

Picture Transformed(const Picture& p, const std::function<void(const uint8_t*, int, int, uint8_t*)>& f) {
  Picture out = p;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) f(p.At(x, y), x, y, &out.bgra[(size_t(y) * p.width + x) * 4]);
  return out;
}
Picture Flipped(const Picture& p) {
  return Transformed(p,
                     [&p](const uint8_t*, int x, int y, uint8_t* o) { std::memcpy(o, p.At(x, p.height - 1 - y), 4); });
}
Picture Mirrored(const Picture& p) {
  return Transformed(p,
                     [&p](const uint8_t*, int x, int y, uint8_t* o) { std::memcpy(o, p.At(p.width - 1 - x, y), 4); });
}
Picture RedBlueSwapped(const Picture& p) {
  return Transformed(p, [](const uint8_t* s, int, int, uint8_t* o) {
    o[0] = s[2];
    o[2] = s[0];
  });
}
// The document's look: red raised, clipped at white.
Picture WithLook(const Picture& p) {
  return Transformed(p, [](const uint8_t* s, int, int, uint8_t* o) { o[2] = uint8_t(std::min(255, s[2] + kLookRed)); });
}
Picture Scaled(const Picture& p, double factor) {
  return Transformed(p, [factor](const uint8_t* s, int, int, uint8_t* o) {
    for (int c = 0; c < 3; ++c) o[c] = uint8_t(std::lround(s[c] * factor));
  });
}
// Columns [0, x) of `left`, then `right` from its first column on.
Picture Joined(const Picture& left, const Picture& right, int x) {
  return Transformed(left, [&](const uint8_t* s, int cx, int cy, uint8_t* o) {
    std::memcpy(o, cx < x ? s : right.At(cx - x, cy), 4);
  });
}
double MeanLevel(const Picture& p) {
  double sum = 0;
  for (size_t i = 0; i < p.bgra.size(); ++i)
    if (i % 4 != 3) sum += p.bgra[i];
  return sum / (double(p.bgra.size()) * 3 / 4);
}

// The pictures a player presents into the host's view, top row first.
class View {
 public:
  static void Proc(void* refCon, const VistaroHostView*, const void* pixels, int32_t w, int32_t h, int32_t rowBytes) {
    auto* self = static_cast<View*>(refCon);
    if (w <= 0 || h <= 0 || rowBytes < 4 * w) return;
    std::lock_guard<std::mutex> lock(self->mMutex);
    Picture& p = self->mLast;
    p.width = w;
    p.height = h;
    p.bgra.resize(size_t(w) * size_t(h) * 4);
    for (int y = 0; y < h; ++y)
      std::memcpy(&p.bgra[size_t(y) * size_t(w) * 4],
                  static_cast<const uint8_t*>(pixels) + size_t(y) * size_t(rowBytes), size_t(w) * 4);
    self->mChanged.notify_all();
  }
  // Waits (bounded) for a picture that `done` accepts: a paused player draws
  // again as the media of the new time arrive. The last picture either way.
  Picture WaitFor(const std::function<bool(const Picture&)>& done) {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait_for(lock, std::chrono::seconds(60), [&] { return !mLast.bgra.empty() && done(mLast); });
    return mLast;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  Picture mLast;
};

class ExportPictures : public ::testing::Test {
 protected:
  void SetUp() override {
    mFolder = fs::temp_directory_path() / ("vx-export-pictures-" + std::to_string(::getpid()));
    fs::remove_all(mFolder);
    fs::create_directories(mFolder / "out");
    std::ofstream(mFolder / "pictures.preset") << kPreset;
    std::ofstream(mFolder / "show.json") << kDocument;
    // The photo and the look's table as R, G, B bytes, made into a JPEG and a PNG by ffmpeg.
    const testimages::Bytes photo = testimages::MakePixels(kWidth, kHeight, 3, PhotoSample);
    testimages::WriteFile((mFolder / "photo.rgb").string(), photo);
    ASSERT_TRUE(MakeMedia(
        "-f rawvideo -pix_fmt rgb24 -s 640x360 -i '" + (mFolder / "photo.rgb").string() + "' -q:v 1 -pix_fmt yuvj444p",
        mFolder / "photo.jpg"));
    testimages::Bytes look = testimages::IdentityLookPixels();
    for (size_t i = 0; i < look.size(); i += 3) look[i] = uint8_t(std::min(255, look[i] + kLookRed));
    testimages::WriteFile((mFolder / "look.rgb").string(), look);
    ASSERT_TRUE(MakeMedia("-f rawvideo -pix_fmt rgb24 -s 225x15 -i '" + (mFolder / "look.rgb").string() + "'",
                          mFolder / "look.png"));
    // The clip: ffmpeg's test pattern (bars above, a gradient and a counter
    // below) with a white marker near its top left.
    ASSERT_TRUE(
        MakeMedia("-f lavfi -i testsrc=size=640x360:rate=30 -t 4 -vf "
                  "drawbox=x=40:y=20:w=160:h=40:color=white:t=fill -c:v libx264 -crf 8 -pix_fmt yuv420p",
                  mFolder / "clip.mp4"));
    ASSERT_TRUE(MakeMedia("-f lavfi -i sine=frequency=440:duration=7 -c:a aac", mFolder / "bed.m4a"));

    ASSERT_TRUE(Vistaro_init());
    mSession = NewExportSession("vistarix-export-pictures-test", "export pictures test", mSessionNotes);
    ASSERT_NE(mSession, nullptr);
    mDocumentPath = (mFolder / "show.json").string();
    mDocument = Vistaro_openFile(Text(U16(mDocumentPath)), &Recorder::Proc, &mOpenNotes);
    ASSERT_NE(mDocument, nullptr);
    Note opened;
    ASSERT_TRUE(WaitForOpen(mOpenNotes, opened));
    ASSERT_EQ(opened.status, kQXSuccess) << opened.Text();
    Note formats;
    ASSERT_TRUE(AskForFormats(mFormatNotes, formats));
    ASSERT_EQ(formats.status, kQXZULFormatNames);
    ASSERT_TRUE(FindFormat(formats, u"H.264 MP4", mH264)) << "the encoder offers no H.264 MP4 format";
  }
  void TearDown() override {
    if (mDocument) Vistaro_closeClip(mDocument);
    if (mSession) Vistaro_shutdown(mSession);
    std::error_code ignored;
    fs::remove_all(mFolder, ignored);
  }

  // Exports the whole document into `movie`; false when the export failed.
  bool Export(const fs::path& movie) {
    ExportHost host;
    ExportRequest r;
    r.document = mDocument;
    r.format = mH264;
    r.preset = (mFolder / "pictures.preset").string();
    r.project = mDocumentPath;
    r.output = movie.string();
    r.to = kExportFrames;
    r.rate = kRate;
    r.name = u"Pictures";
    void* session = StartExport(host, r);
    if (!session) return false;
    const bool finished = host.WaitFinished();
    Vistaro_freeRenderSession(session);
    return finished;
  }

  fs::path mFolder;
  std::string mDocumentPath;
  Recorder mSessionNotes, mOpenNotes, mFormatNotes;
  void* mSession = nullptr;
  void* mDocument = nullptr;
  _QXGUID mH264{};
};

// Of the source turned the ways a wrong row order, column order or channel
// order would turn it, none passes for the frame.
void ExpectTurnedSourceFails(const Picture& frame, const Picture& source, const char* what) {
  EXPECT_LT(Psnr(frame, Flipped(source)), kSameSource) << what << ": upside down passes";
  EXPECT_LT(Psnr(frame, Mirrored(source)), kSameSource) << what << ": mirrored passes";
  EXPECT_LT(Psnr(frame, RedBlueSwapped(source)), kSameSource) << what << ": red and blue swapped passes";
}

TEST_F(ExportPictures, EveryFrameIsThePictureOfItsSourcesAndOfThePlayer) {
  const fs::path movie = mFolder / "out" / "Pictures.mp4";
  ASSERT_TRUE(Export(movie));
  const MovieFacts facts = Probe(movie);
  ASSERT_TRUE(facts.read);
  ASSERT_EQ(facts.video.width, kWidth);
  ASSERT_EQ(facts.video.height, kHeight);
  ASSERT_EQ(facts.video.frames, kExportFrames);

  // The sources as ffmpeg decodes them: the photo, and the clip's frames of
  // the chosen times (the clip starts with its segment).
  const std::vector<Picture> photo = DecodeFrames(mFolder / "photo.jpg", {0}, kWidth, kHeight, mFolder);
  ASSERT_EQ(photo.size(), 1u);
  const Picture photoLooked = WithLook(photo[0]);

  struct Row {
    const char* what;
    int frame;
  } rows[] = {
      {"the photo fading in", 15},
      {"the photo", 60},
      {"the clip moving in over the photo", 100},
      {"the clip", 150},
  };
  std::vector<int> numbers, clipNumbers;
  for (const Row& r : rows) {
    numbers.push_back(r.frame);
    if (r.frame >= kPhotoSegmentFrames) clipNumbers.push_back(r.frame - kPhotoSegmentFrames);
  }
  const std::vector<Picture> exported = DecodeFrames(movie, numbers, kWidth, kHeight, mFolder);
  ASSERT_EQ(exported.size(), numbers.size());
  std::vector<Picture> clip = DecodeFrames(mFolder / "clip.mp4", clipNumbers, kWidth, kHeight, mFolder);
  ASSERT_EQ(clip.size(), clipNumbers.size());
  for (Picture& p : clip) p = WithLook(p);

  // Against the sources.
  {
    SCOPED_TRACE("the photo");
    EXPECT_GT(Psnr(exported[1], photoLooked), kSameSource);
    ExpectTurnedSourceFails(exported[1], photoLooked, "the photo");
    EXPECT_LT(Psnr(exported[1], photo[0]), kSameSource) << "the look is missing";
  }
  {
    SCOPED_TRACE("the fade: the photo over black at the level it reached");
    const double level = MeanLevel(exported[0]) / MeanLevel(photoLooked);
    EXPECT_GT(level, 0.1);
    EXPECT_LT(level, 0.9);
    const Picture faded = Scaled(photoLooked, level);
    EXPECT_GT(Psnr(exported[0], faded), kSameSource) << "at level " << level;
    ExpectTurnedSourceFails(exported[0], faded, "the fading photo");
  }
  {
    SCOPED_TRACE("the move-in: the photo left of the clip's edge, the clip from its first column on");
    int edge = 0;
    double best = 0;
    for (int x = 1; x < kWidth; ++x) {
      const double psnr = Psnr(exported[2], Joined(photoLooked, clip[0], x));
      if (psnr > best) best = psnr, edge = x;
    }
    EXPECT_GT(best, kSameSource) << "the clip's edge at " << edge;
    EXPECT_GT(edge, kWidth / 8);
    EXPECT_LT(edge, kWidth * 7 / 8);
    const Picture joined = Joined(photoLooked, clip[0], edge);
    EXPECT_LT(Psnr(exported[2], Joined(photoLooked, Flipped(clip[0]), edge)), kSameSource) << "the clip upside down";
    EXPECT_LT(Psnr(exported[2], Joined(photoLooked, RedBlueSwapped(clip[0]), edge)), kSameSource)
        << "the clip's red and blue swapped";
    EXPECT_LT(Psnr(exported[2], Flipped(joined)), kSameSource);
  }
  {
    SCOPED_TRACE("the clip");
    EXPECT_GT(Psnr(exported[3], clip[1]), kSameSource);
    ExpectTurnedSourceFails(exported[3], clip[1], "the clip");
  }

  // Against the engine's own picture of each time: a paused player on a view of the host's.
  View view;
  hostcalls::VirtualView host(kWidth, kHeight, &View::Proc, &view);
  Recorder playerNotes, bindNotes;
  void* player = Vistaro_newPlayer(&host.params, &Recorder::Proc, &playerNotes);
  ASSERT_NE(player, nullptr);
  ASSERT_TRUE(Vistaro_bindClipToPlayer(player, mDocument, &host.params, &Recorder::Proc, &bindNotes));
  ASSERT_TRUE(bindNotes.WaitForStatus(kQXSuccess)) << "the document did not become ready to play";
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].what);
    const _QXTime64 at{rows[i].frame, kRate};
    Vistaro_setNextFramePos(player, &at);
    const Picture shown = view.WaitFor([&](const Picture& p) { return Psnr(p, exported[i]) > kSameRender; });
    _QXPlayerPosition position{};
    Vistaro_getCurrentFramePos(player, &position);
    EXPECT_EQ(position.frameNumber, rows[i].frame);
    EXPECT_GT(Psnr(shown, exported[i]), kSameRender);
    EXPECT_LT(Psnr(Flipped(shown), exported[i]), kSameRender);
  }
  Vistaro_freePlayer(player);
}

}  // namespace
