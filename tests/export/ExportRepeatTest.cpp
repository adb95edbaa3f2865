// One open document exported twice in a row, as a host does (the bundle
// through the C functions, the real media server and encoder programs):
// both movies hold the same pictures, and each shows the source photo as
// the document's look colours it, computed here from the look's own
// formula. Each export is checked against that reference, not only against
// the other, so that an export that changes what the next one draws is
// told apart from one that is wrong from the start.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "export/ExportHost.h"
#include "export/MovieProbe.h"
#include "export/SampleMedia.h"
#include "support/NotifyRecorder.h"
#include "support/MediaFixtures.h"
#include "vistarix/Vistaro.h"

namespace fs = std::filesystem;
using namespace exporttest;

namespace {

constexpr int kWidth = 320, kHeight = 180, kFrames = 120;  // the whole show, 4 s

// The photo's one colour, red, green, blue.
constexpr int kPhoto[3] = {180, 120, 70};

// A look that is linear in each channel, so that the engine's trilinear
// lookup gives the formula itself (to the table's rounding).
double LookChannel(int channel, double v) {
  static const double gain[3] = {0.75, 1.0, 0.8}, offset[3] = {40, 0, 10};
  return gain[channel] * v + offset[channel];
}

// The look image: 225 x 15 pixels, red index along x within each block of
// 15, green index by block, blue index along y; grid value k is 255 k / 14.
// Each channel is LookChannel of its grid value, rounded.
// (Drawn inside the source's own graph: a filter after it would round the
// odd size down.)
std::string LookImageArguments() {
  return "-f lavfi -i \"color=s=225x15,format=rgb24,"
         "geq=r='min(255,floor(0.75*255*mod(X,15)/14+40.5))':"
         "g='floor(255*mod(floor(X/15),15)/14+0.5)':"
         "b='floor(0.8*255*Y/14+10.5)'\" -frames:v 1";
}

// The mean of each channel (red, green, blue) over a picture but for a
// margin of 4 pixels, where the scaling or the codec might soften an edge.
std::vector<double> Mean(const Picture& p) {
  std::vector<double> sum(3, 0.0);
  int count = 0;
  for (int y = 4; y < p.height - 4; ++y)
    for (int x = 4; x < p.width - 4; ++x, ++count)
      for (int c = 0; c < 3; ++c) sum[size_t(c)] += p.At(x, y)[2 - c];
  for (double& s : sum) s /= count;
  return sum;
}

class ExportRepeat : public ::testing::Test {
 protected:
  void SetUp() override {
    mMedia = SampleMedia();
    ASSERT_FALSE(mMedia.empty()) << "the sample media could not be made";
    mScratch = fs::temp_directory_path() / ("vx-export-repeat-" + std::to_string(::getpid()));
    fs::remove_all(mScratch);
    fs::create_directories(mScratch / "out");
    fs::create_symlink(mMedia / "music", mScratch / "music");
    std::ofstream(mScratch / "small.preset") << kSmallPreset;
    char colour[64];
    std::snprintf(colour, sizeof colour, "geq=r=%d:g=%d:b=%d", kPhoto[0], kPhoto[1], kPhoto[2]);
    // Drawn in RGB: ffmpeg's colour source would pass through YUV and move the colour.
    ASSERT_TRUE(MakeMedia(std::string("-f lavfi -i color=s=640x360 -vf format=rgb24,") + colour + " -frames:v 1",
                          mScratch / "flat.png"));
    ASSERT_TRUE(MakeMedia(LookImageArguments(), mScratch / "look.png"));

    ASSERT_TRUE(Vistaro_init());
    mSession = NewExportSession("vistarix-export-repeat-test", "export repeat test", mSessionNotes);
    ASSERT_NE(mSession, nullptr);
    Note formats;
    ASSERT_TRUE(AskForFormats(mFormatNotes, formats));
    ASSERT_EQ(formats.status, kQXZULFormatNames);
    ASSERT_TRUE(FindH264(formats));
  }
  void TearDown() override {
    if (mDocument) Vistaro_closeClip(mDocument);
    if (mSession) Vistaro_shutdown(mSession);
    std::error_code ignored;
    fs::remove_all(mScratch, ignored);
  }

  bool FindH264(const Note& n) { return FindFormat(n, u"H.264 MP4", mH264); }

  // A show of two segments, with the look over the whole show when
  // `withLook`: for 2 s the flat photo filling the picture, still; then a
  // half-transparent black veil over the whole picture, moving in from the
  // bottom over a second. Written and opened.
  void OpenDocument(bool withLook) {
    const nlohmann::json whole = {{"width", "$width"}, {"height", "$height"}};
    const nlohmann::json centre = {{"x", "$centerX"}, {"y", "$centerY"}};
    const nlohmann::json photo = {
        {"bounds", whole},
        {"position", centre},
        {"contentsGravityFill", true},
        {"contents", {{"type", "photo"}, {"asset", "$photo"}}},
    };
    const nlohmann::json veil = {
        {"bounds", whole},
        {"position", centre},
        {"backgroundColor", {{"r", 0.0}, {"g", 0.0}, {"b", 0.0}, {"a", 0.5}}},
    };
    const auto tree = [&](const nlohmann::json& layer) {
      return nlohmann::json{{"bounds", whole},
                            {"position", centre},
                            {"masksToBounds", true},
                            {"sublayers", nlohmann::json::array({layer})}};
    };
    nlohmann::json document = {
        {"bounds", {{"width", 1280}, {"height", 720}}},
        {"layertree_map",
         {{"6F1C2A9E-3B7D-4E5A-9C21-0D4B8E7F1A23", tree(photo)}, {"B2D4F6A8-1C3E-4A5B-8D7F-9E0A1B2C3D4E", tree(veil)}}},
        {"section",
         {{"audio",
           {{"transitionPoints", {0.0, 2.0, 4.0}},
            {"volume", 0.8},
            {"contents", {{"type", "audio"}, {"asset", "music/bed.m4a"}}}}},
          {"segments", nlohmann::json::array(
                           {{{"beginTime", 0.0},
                             {"duration", 2.0},
                             {"layerTree", "6F1C2A9E-3B7D-4E5A-9C21-0D4B8E7F1A23"},
                             {"parameters", {{"$photo", "flat.png"}}}},
                            {{"beginTime", 2.0},
                             {"duration", 2.0},
                             {"layerTree", "B2D4F6A8-1C3E-4A5B-8D7F-9E0A1B2C3D4E"},
                             {"transition", {{"type", "moveIn"}, {"subtype", "fromBottom"}, {"duration", 1.0}}}}})}}},
    };
    if (withLook) document["section"]["look"] = "look.png";
    mDocumentPath = (mScratch / (withLook ? "look.json" : "plain.json")).string();
    std::ofstream(mDocumentPath) << document.dump(1);
    mOpenNotes.emplace_back(new Recorder);
    mDocument = Vistaro_openFile(Text(U16(mDocumentPath)), &Recorder::Proc, mOpenNotes.back().get());
    ASSERT_NE(mDocument, nullptr);
    Note note;
    ASSERT_TRUE(WaitForOpen(*mOpenNotes.back(), note));
    ASSERT_EQ(note.status, kQXSuccess) << note.Text();
  }

  // Exports the whole show into `movie`; true when it finished.
  bool Export(const fs::path& movie) {
    ExportHost host;
    ExportRequest r;
    r.document = mDocument;
    r.format = mH264;
    r.preset = (mScratch / "small.preset").string();
    r.project = mDocumentPath;
    r.output = movie.string();
    r.to = kFrames;
    r.name = u"Repeat";
    if (!StartExport(host, r)) return false;
    const bool finished = host.WaitFinished();
    Vistaro_freeRenderSession(host.Handle());
    return finished;
  }

  fs::path mMedia, mScratch;
  std::string mDocumentPath;
  Recorder mSessionNotes, mFormatNotes;
  std::vector<std::unique_ptr<Recorder>> mOpenNotes;
  void* mSession = nullptr;
  void* mDocument = nullptr;
  _QXGUID mH264{};
};

// Two exports of the whole show, with and without a look: the first
// segment's frames of each hold the photo's colour as the look makes it
// (the codec's round trip of a flat colour stays within about a level), and
// the second export draws every frame as the first did. The veil of the
// second segment has not begun then: left where the end of an earlier
// export put it, it would darken the photo of the export after.
TEST_F(ExportRepeat, TwoExportsOfOneOpenDocumentBothShowThePhotoUnderItsLook) {
  for (const bool withLook : {false, true}) {
    SCOPED_TRACE(withLook ? "with a look" : "without a look");
    OpenDocument(withLook);
    std::vector<double> reference(3);
    for (int c = 0; c < 3; ++c) reference[size_t(c)] = withLook ? LookChannel(c, kPhoto[c]) : kPhoto[c];
    const std::vector<int> numbers = {0, 20, 40, 59, 75, 90, 119};
    const size_t photoFrames = 4;  // 0 to 59: the first segment
    std::vector<std::vector<Picture>> movies;
    for (const char* name : {"First.mp4", "Second.mp4"}) {
      SCOPED_TRACE(name);
      const fs::path movie = mScratch / "out" / name;
      ASSERT_TRUE(Export(movie));
      movies.push_back(DecodeFrames(movie, numbers, kWidth, kHeight, mScratch));
      ASSERT_EQ(movies.back().size(), numbers.size());
      for (size_t i = 0; i < photoFrames; ++i) {
        const std::vector<double> got = Mean(movies.back()[i]);
        for (int c = 0; c < 3; ++c)
          EXPECT_NEAR(got[size_t(c)], reference[size_t(c)], 1.5) << name << " frame " << numbers[i] << " channel "
                                                                 << "RGB"[c];
      }
    }
    for (size_t i = 0; i < numbers.size(); ++i) {
      const std::vector<uint8_t>&first = movies[0][i].bgra, &second = movies[1][i].bgra;
      double difference = 0;
      for (size_t b = 0; b < first.size(); ++b)
        if (b % 4 != 3) difference += std::abs(int(first[b]) - int(second[b]));
      EXPECT_LT(difference / (double(first.size()) * 3 / 4), 0.25) << "frame " << numbers[i];
    }
    Vistaro_closeClip(mDocument);
    mDocument = nullptr;
  }
}

}  // namespace
