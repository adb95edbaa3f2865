// The realistic slideshow of tests/data/slideshow, read with its media made
// beside it: photos with pan and zoom, a video with a look of its own and a
// caption, a global look, fade and move-in transitions and a music bed that
// fades out. Every number below is worked out by hand from the document.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "documents/DocumentTestSupport.h"
#include "documents/LayerTreeReader.h"
#include "media/QXClipMediaCache.h"
#include "model/QXLayer.h"
#include "support/TestImages.h"

namespace {

using doctest::EntryOf;
using doctest::Frames;
using doctest::HasRun;
using testimages::Bytes;

constexpr int64_t kFrame = doctest::kFrameTicks;
const std::string kPhoto = "6F1C2A9E-3B7D-4E5A-9C21-0D4B8E7F1A23";
const std::string kVideo = "B2D4F6A8-1C3E-4A5B-8D7F-9E0A1B2C3D4E";

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A warm look: the identity grid with red raised.
Bytes WarmLook() {
  Bytes look = testimages::IdentityLookPixels();
  for (size_t i = 0; i < look.size(); i += 3) look[i] = uint8_t(std::min(255, look[i] + 40));
  return look;
}

class SlideshowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream in(std::string(VX_TEST_DATA_DIR) + "/slideshow/show.json");
    std::stringstream text;
    text << in.rdbuf();
    mShow = mFolder.Write("show.json", text.str());
    // Pictures and looks made here; the video and the music with the ffmpeg
    // program when there is one (the readers only name them).
    int n = 0;
    for (const char* name : {"beach", "city", "forest", "sunset"}) {
      ++n;
      const Bytes pixels = testimages::MakePixels(
          64, 48, 3, [n](int x, int y, int c) { return uint8_t((x * 4 + y * 2 * c + 40 * n) & 0xFF); });
      mFolder.Write(std::string("photos/") + name + ".jpg", testimages::EncodeJPEG(64, 48, 3, pixels));
    }
    mFolder.Write("looks/warm.png", testimages::EncodePNG8(225, 15, 3, WarmLook()));
    mFolder.Write("looks/cool.png", testimages::EncodePNG8(225, 15, 3, testimages::IdentityLookPixels()));
    if (std::system("command -v ffmpeg > /dev/null 2>&1") == 0) {
      const std::string f = "ffmpeg -loglevel error -y -f lavfi -i ";
      std::system(("mkdir -p '" + mFolder.Path() + "/video' '" + mFolder.Path() + "/music'").c_str());
      mMadeMedia =
          std::system((f + "testsrc=size=160x90:rate=30 -t 2 -c:v mpeg4 '" + mFolder.Path() + "/video/waves.mov' && " +
                       f + "sine=frequency=440:duration=2 -c:a aac '" + mFolder.Path() + "/music/bed.m4a'")
                          .c_str()) == 0;
    }
    mFirst = Vistarix::PeekLayerTreeCount();
    mSequence = doctest::ReadFile(mShow, &mHost);
  }

  std::string Layer(const std::string& name, uint64_t offset) const {
    return name + "-layerTree-" + std::to_string(mFirst + offset);
  }

  doctest::ScratchFolder mFolder;
  std::string mShow;
  bool mMadeMedia = false;
  uint64_t mFirst = 0;
  doctest::Host mHost;
  boost::shared_ptr<Vistarix::QXSequence> mSequence;
};

TEST_F(SlideshowFixture, ReadsToTheModel) {
  ASSERT_EQ(mHost.Statuses(), std::vector<QXStatusEnum>{kQXSuccess});
  EXPECT_EQ(mHost.threads[0], "Tamu Sequence Thread");

  // Tracks in creation order: each segment, then its tree's layers with
  // media or animations, then the music bed, then "root".
  const std::string seg[5] = {Lower(kPhoto) + "-transition-0", kPhoto + "-transition-1", kVideo + "-transition-2",
                              kPhoto + "-transition-3", kPhoto + "-transition-4"};
  const std::string photo[4] = {Layer("0", 1), Layer("1", 3), Layer("4", 8), Layer("5", 10)};
  const std::string video = Layer("2", 5), caption = Layer("3", 6), music = Layer("section.audio", 11);
  std::vector<std::string> names;
  for (const auto& t : mSequence->GetTracks()) names.push_back(t->GetName());
  EXPECT_EQ(names, (std::vector<std::string>{seg[0], photo[0], seg[1], photo[1], seg[2], video, caption, seg[3],
                                             photo[2], seg[4], photo[3], music, "root"}));

  // Clip entries: start, in and out, in frames.
  struct Clip {
    std::string track;
    int64_t start, in, out;
    uint32_t kind;
  } clips[] = {
      {seg[0], 0, 0, 150, 4},     {seg[1], 120, 0, 150, 4},   {seg[2], 240, 0, 150, 4},
      {seg[3], 360, 0, 150, 4},   {seg[4], 480, 0, 120, 4},  // the last segment is not lengthened
      {photo[0], 0, 0, 151, 2},   {photo[1], 120, 0, 151, 2}, {photo[2], 360, 0, 151, 2},
      {photo[3], 480, 0, 121, 2}, {video, 180, 60, 211, 3},  // 2 s into the video
      {caption, 240, 0, 151, 4},  {music, 0, 0, 600, 1},      {"root", 0, 0, 600, 4},
  };
  for (const Clip& c : clips) {
    const auto e = EntryOf(*mSequence, c.track);
    ASSERT_TRUE(e) << c.track;
    EXPECT_EQ(e->mStartTime, c.start * kFrame) << c.track;
    EXPECT_EQ(e->mInTime, c.in * kFrame) << c.track;
    EXPECT_EQ(e->mOutTime, c.out * kFrame) << c.track;
    EXPECT_EQ(e->mKind, c.kind) << c.track;
  }

  // Transitions on the segments' clips.
  EXPECT_TRUE(HasRun(Frames(EntryOf(*mSequence, seg[0])->mOpacityKeys), {{0, 0}, {30, 1}}));
  EXPECT_TRUE(HasRun(Frames(EntryOf(*mSequence, seg[1])->mCenterXKeys), {{0, 1920}, {30, 640}}));
  EXPECT_TRUE(HasRun(Frames(EntryOf(*mSequence, seg[2])->mCenterYKeys), {{0, 1080}, {30, 360}}));
  EXPECT_TRUE(HasRun(Frames(EntryOf(*mSequence, seg[3])->mOpacityKeys), {{0, 0}, {30, 1}, {120, 1}, {150, 0}}));
  EXPECT_TRUE(HasRun(Frames(EntryOf(*mSequence, seg[4])->mOpacityKeys), {{90, 1}, {120, 0}}));
  const auto layers = mSequence->GetLayers();
  EXPECT_EQ(layers.size(), 18u);
  EXPECT_EQ(layers.at(seg[1])->mProperties.Property(Vistarix::kQXCenterX), 1920);
  EXPECT_EQ(layers.at(seg[2])->mProperties.Property(Vistarix::kQXCenterY), 1080);
  EXPECT_EQ(layers.at(seg[0])->mProperties.Property(Vistarix::kQXOpacity), 0);

  // Keyframe values at chosen frames: halfway through an ease-in-out move
  // and through the pan and zoom.
  Vistarix::QXLayerProperties p = EntryOf(*mSequence, seg[1])->mInitialProperties;
  EntryOf(*mSequence, seg[1])->InterpolateVideoChannelsAtTime(15 * kFrame, p);
  EXPECT_FLOAT_EQ(p.Property(Vistarix::kQXCenterX), 1280);
  const auto beach = EntryOf(*mSequence, photo[0]);
  p = beach->mInitialProperties;
  beach->InterpolateVideoChannelsAtTime(60 * kFrame, p);
  EXPECT_FLOAT_EQ(p.Transform()[0], 1.05f);
  EXPECT_FLOAT_EQ(p.Transform()[5], 1.05f);
  EXPECT_FLOAT_EQ(p.Property(Vistarix::kQXCenterX), 620);
  EXPECT_EQ(beach->mInitialProperties.Property(Vistarix::kQXWidth), 1536);  // $zoomWidth of a 4-s segment

  // The video: its opacity in media time, its volume, its own look.
  const auto v = EntryOf(*mSequence, video);
  EXPECT_EQ(Frames(v->mOpacityKeys), (std::vector<std::pair<int64_t, float>>{{60, 0}, {75, 1}, {211, 1}}));
  EXPECT_EQ(Frames(v->mVolumeKeys), (std::vector<std::pair<int64_t, float>>{{0, 0.5f}}));
  EXPECT_TRUE(layers.at(video)->mLookInterpolator);
  const auto band = EntryOf(*mSequence, caption)->mBackgroundColorKeys;
  ASSERT_GE(band.size(), 2u);
  EXPECT_EQ(band[band.size() - 2].mValues, (std::vector<float>{0, 0, 0, 0.5f}));
  // The music bed fades out over the show's last 2 seconds, from its level.
  EXPECT_EQ(Frames(EntryOf(*mSequence, music)->mVolumeKeys),
            (std::vector<std::pair<int64_t, float>>{{0, 0.8f}, {0, 0.8f}, {540, 0.8f}, {600, 0}}));

  // The root: sorted children, size, duration.
  const auto root = mSequence->GetRootSceneGraph();
  std::vector<std::string> children;
  for (const auto& c : root->mChildren) children.push_back(c->mName);
  EXPECT_EQ(children, (std::vector<std::string>{seg[0], music, seg[1], seg[2], seg[3], seg[4]}));
  EXPECT_EQ(root->mProperties.Property(Vistarix::kQXWidth), 1280);
  EXPECT_EQ(root->mProperties.Property(Vistarix::kQXCenterY), 360);
  EXPECT_EQ(mSequence->GetDuration(), boost::rational<long long>(20));
  EXPECT_EQ(mSequence->GetWidth(), 1280);
  EXPECT_EQ(mSequence->GetHeight(), 720);

  // The global look is the warm image; the parameters as the last segment left them.
  ASSERT_TRUE(mSequence->GetOutputOptions());
  const Bytes warm = WarmLook();
  EXPECT_EQ(0, std::memcmp(mSequence->GetOutputOptions()->lookTable, warm.data(), warm.size()));
  EXPECT_EQ(mSequence->GetStringParameters().at("$photo"), u"photos/sunset.jpg");
  EXPECT_EQ(mSequence->GetStringParameters().at("$clip"), u"video/waves.mov");
  EXPECT_EQ(mSequence->GetFloatParameters().at("$zoomHeight"), 864);

  // The media cache: its window, and the media the clips registered.
  const auto cache = Vistarix::QXClipMediaCache::Of(*mSequence);
  EXPECT_EQ(cache->GetWindowBefore(), 5);
  EXPECT_EQ(cache->GetWindowAfter(), 15);
  EXPECT_EQ(cache->GetDurationTicks(), 20 * 254016000000);
  std::vector<std::string> files;
  for (const auto& entry : cache->GetEntries()) files.push_back(entry.second->mFile.GetFullPathUTF8());
  std::sort(files.begin(), files.end());
  const std::string d = mFolder.Path() + "/";
  EXPECT_EQ(files, (std::vector<std::string>{"", d + "music/bed.m4a", d + "photos/beach.jpg", d + "photos/city.jpg",
                                             d + "photos/forest.jpg", d + "photos/sunset.jpg", d + "video/waves.mov"}));
  if (mMadeMedia) {
    for (const std::string& f : files) {
      if (!f.empty()) {
        EXPECT_TRUE(tovcore::filesupport::File(tovcore::UTF8to16(f)).Exists()) << f;
      }
    }
  }
}

}  // namespace
