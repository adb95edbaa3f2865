// Exports end to end, as a host makes them: the sample slideshow and its
// generated media opened through the C functions and the real bundle, a
// render session with a preset and an output path run through the encoder
// program, and the movie it writes checked with the ffmpeg programs: its
// streams, chosen frames against the engine's offscreen render of the same
// times, the transition where the document's segments put it, and the music.
// Then the ways an export fails: the encoder killed, an output folder that
// cannot be written, a full disk.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "export/ExportHost.h"
#include "export/MovieProbe.h"
#include "export/SampleMedia.h"
#include "support/MediaFixtures.h"
#include "support/NotifyRecorder.h"
#include "vistarix/Vistaro.h"

namespace fs = std::filesystem;
using namespace exporttest;

namespace {

// The exported span and the size of the movie (the document is 1280 x 720,
// so the encoder scales by 4): the first segment fading in, its photo, and
// the second segment moving in from the right over [4 s, 5 s).
constexpr double kSeconds = 6;
constexpr int kFrames = 180;
constexpr int kWidth = 320, kHeight = 180;
constexpr int kRate = 48000;

// The engine's offscreen render of one frame of an export session, top row first.
Picture OffscreenFrame(void* session, int frame) {
  Picture out;
  Recorder r;
  r.mOnNote = [&out](_QXResult* result) {
    if (result->status != kQXSuccess || !result->data || result->dataSize < sizeof(QXFrameDataForTest)) return;
    const auto* data = static_cast<const QXFrameDataForTest*>(result->data);
    if (data->width == 0 || data->height == 0 || data->rowBytes < 4 * data->width ||
        data->dataSize < uint64_t(data->rowBytes) * data->height)
      return;
    out.width = int(data->width);
    out.height = int(data->height);
    out.bgra.resize(size_t(out.width) * out.height * 4);
    for (int y = 0; y < out.height; ++y) {
      // Bottom row first unless the record says otherwise.
      const int from = data->sameRowOrder ? y : out.height - 1 - y;
      std::memcpy(&out.bgra[size_t(y) * out.width * 4],
                  static_cast<const uint8_t*>(data->pixels) + size_t(from) * data->rowBytes, size_t(out.width) * 4);
    }
  };
  const _QXTime64 at{frame, 30};
  Vistaro_getFrameDataForTest(session, &at, &Recorder::Proc, &r);
  r.WaitFor(1);
  return out;
}

// `p` shrunk by a whole factor in each direction, each pixel the mean of its block.
Picture Shrink(const Picture& p, int width, int height) {
  Picture out;
  if (p.width % width || p.height % height) return out;
  const int fx = p.width / width, fy = p.height / height;
  out.width = width;
  out.height = height;
  out.bgra.resize(size_t(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 4; ++c) {
        int sum = 0;
        for (int j = 0; j < fy; ++j)
          for (int i = 0; i < fx; ++i) sum += p.At(x * fx + i, y * fy + j)[c];
        out.bgra[(size_t(y) * width + x) * 4 + c] = uint8_t(sum / (fx * fy));
      }
  return out;
}

// The mean absolute difference of the colour channels of two pictures of one size.
double MeanDifference(const Picture& a, const Picture& b) {
  double sum = 0;
  for (size_t i = 0; i < a.bgra.size(); ++i)
    if (i % 4 != 3) sum += std::abs(int(a.bgra[i]) - int(b.bgra[i]));
  return sum / (double(a.bgra.size()) * 3 / 4);
}

// Of each column, whether it shows the first photo (blue above red, the
// beach) rather than the second (red above blue, the city).
std::vector<bool> BeachColumns(const Picture& p) {
  std::vector<bool> out(size_t(p.width));
  for (int x = 0; x < p.width; ++x) {
    long balance = 0;
    for (int y = 0; y < p.height; ++y) balance += long(p.At(x, y)[0]) - long(p.At(x, y)[2]);
    out[size_t(x)] = balance > 0;
  }
  return out;
}

// The first column that shows the city; the width when none does.
int CityFrom(const Picture& p) {
  const std::vector<bool> beach = BeachColumns(p);
  return int(std::find(beach.begin(), beach.end(), false) - beach.begin());
}

double MeanLuma(const Picture& p) {
  double sum = 0;
  for (size_t i = 0; i + 3 < p.bgra.size(); i += 4)
    sum += 0.114 * p.bgra[i] + 0.587 * p.bgra[i + 1] + 0.299 * p.bgra[i + 2];
  return sum / double(p.bgra.size() / 4);
}

// The exported bed: a 440 Hz tone of amplitude 1/8 at the document's volume 0.8.
const double kToneRms = 0.125 * 0.8 / std::sqrt(2.0);

// What the samples of a tone between 0.5 s and half a second before the end show.
struct Tone {
  double rms = 0;
  double frequency = 0;  // from the zero crossings
  int jumps = 0;         // steps between two samples that the tone cannot make
};
Tone MeasureTone(const std::vector<float>& samples) {
  Tone tone;
  const size_t from = kRate / 2, to = size_t((kSeconds - 0.5) * kRate);
  if (samples.size() < to) return tone;
  // The steepest step of a sine of that amplitude, with room for the codec.
  const double steepest = 2 * 0.125 * 0.8 * 2 * M_PI * 440 / kRate;
  double energy = 0;
  int crossings = 0;
  for (size_t i = from; i < to; ++i) {
    energy += double(samples[i]) * samples[i];
    if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
    if (std::abs(samples[i] - samples[i - 1]) > steepest) ++tone.jumps;
  }
  tone.rms = std::sqrt(energy / double(to - from));
  tone.frequency = crossings / (double(to - from) / kRate) / 2;
  return tone;
}

class Export : public ::testing::Test {
 protected:
  void SetUp() override {
    mMedia = SampleMedia();
    ASSERT_FALSE(mMedia.empty()) << "the sample media could not be made";
    mScratch = fs::temp_directory_path() / ("vx-export-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(mScratch);
    fs::create_directories(mScratch / "out");
    std::ofstream(mScratch / "small.preset") << kSmallPreset;

    ASSERT_TRUE(Vistaro_init());
    mSession = NewExportSession("vistarix-export-test", "export test", mSessionNotes);
    ASSERT_NE(mSession, nullptr);

    mDocumentPath = (mMedia / "show.json").string();
    mDocument = Vistaro_openFile(Text(U16(mDocumentPath)), &Recorder::Proc, &mOpenNotes);
    ASSERT_NE(mDocument, nullptr);
    Note opened;
    ASSERT_TRUE(WaitForOpen(mOpenNotes, opened));
    ASSERT_EQ(opened.status, kQXSuccess) << opened.Text();

    Note formats;
    ASSERT_TRUE(AskForFormats(mFormatNotes, formats));
    ASSERT_EQ(formats.status, kQXZULFormatNames);
    ASSERT_TRUE(H264Format(formats)) << "the encoder offers no H.264 MP4 format";
  }
  void TearDown() override {
    if (mDocument) Vistaro_closeClip(mDocument);
    if (mSession) Vistaro_shutdown(mSession);
    std::error_code ignored;
    fs::remove_all(mScratch, ignored);
  }

  // Finds "H.264 MP4" in the format block (its names live as long as the session).
  bool H264Format(const Note& n) { return FindFormat(n, u"H.264 MP4", mH264); }

  // Creates and runs an export of the document's first `seconds` into
  // `output` with the small preset; the session's handle, or null.
  void* StartExport(ExportHost& host, const fs::path& output, double seconds) {
    ExportRequest r;
    r.document = mDocument;
    r.format = mH264;
    r.preset = (mScratch / "small.preset").string();
    r.project = mDocumentPath;
    r.output = output.string();
    r.to = std::lround(seconds * 30);
    return ::StartExport(host, r);
  }

  fs::path mMedia, mScratch;
  std::string mDocumentPath;
  Recorder mSessionNotes, mOpenNotes, mFormatNotes;
  void* mSession = nullptr;
  void* mDocument = nullptr;
  _QXGUID mH264{};
};

// The statuses that end a failed export (a finished one ends with the finished callback).
bool IsExportError(uint32_t s) {
  return s == kQXFailure || s == kQXOffline || s == kQXZULError || s == kQXZULItemState1 || s == kQXZULItemState2 ||
         s == kQXZULItemState6;
}

std::vector<fs::path> FilesIn(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename());
  return out;
}

TEST_F(Export, TheSlideshowBecomesAMovieOfItsFramesAndMusic) {
  ExportHost host;
  const fs::path movie = mScratch / "out" / "Sample.mp4";
  void* session = StartExport(host, movie, kSeconds);
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(host.WaitEnded());
  ASSERT_EQ(host.Statuses(), std::vector<uint32_t>{});
  EXPECT_EQ(host.FinishedCount(), 1);
  EXPECT_EQ(host.FrameRequests(), 0);  // the engine renders the sequence itself
  const std::vector<float> progress = host.ProgressSeen();
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_GT(progress.front(), 0.0f);
  EXPECT_LE(progress.back(), 1.0f);
  // Only the movie is left in its folder: nothing temporary stays behind.
  EXPECT_EQ(FilesIn(mScratch / "out"), std::vector<fs::path>{"Sample.mp4"});

  const MovieFacts facts = Probe(movie);
  ASSERT_TRUE(facts.read);
  EXPECT_NEAR(facts.duration, kSeconds, 0.1);
  ASSERT_TRUE(facts.video.present);
  EXPECT_EQ(facts.video.codec, "h264");
  EXPECT_EQ(facts.video.width, kWidth);
  EXPECT_EQ(facts.video.height, kHeight);
  EXPECT_EQ(facts.video.frames, kFrames);
  EXPECT_EQ(facts.video.frameRate, "30/1");
  // Tagged BT.709 in limited range, as the encoder converts.
  EXPECT_EQ(facts.video.primaries, "bt709");
  EXPECT_EQ(facts.video.transfer, "bt709");
  EXPECT_EQ(facts.video.matrix, "bt709");
  EXPECT_EQ(facts.video.range, "tv");
  ASSERT_TRUE(facts.audio.present);
  EXPECT_EQ(facts.audio.codec, "aac");
  EXPECT_EQ(facts.audio.sampleRate, kRate);
  EXPECT_EQ(facts.audio.channels, 2);
  EXPECT_NEAR(facts.audio.duration, kSeconds, 0.1);

  // Chosen frames against the offscreen render of the same times, shrunk to
  // the movie's size; the codec leaves a small difference.
  struct Row {
    const char* what;
    int frame;
  } rows[] = {
      {"the first segment fading in", 15},
      {"the first photo", 60},
      {"just before the second segment", 119},
      {"the second segment moving in", 130},
      {"half way through the move", 135},
      {"near the end of the move", 145},
      {"the second photo", 165},
  };
  std::vector<int> numbers;
  for (const Row& r : rows) numbers.push_back(r.frame);
  const std::vector<Picture> decoded = DecodeFrames(movie, numbers, kWidth, kHeight, mScratch);
  ASSERT_EQ(decoded.size(), numbers.size());
  std::vector<Picture> rendered;
  for (const Row& r : rows) {
    const Picture full = OffscreenFrame(session, r.frame);
    ASSERT_EQ(full.width, 1280) << r.what;
    ASSERT_EQ(full.height, 720) << r.what;
    rendered.push_back(Shrink(full, kWidth, kHeight));
  }
  for (size_t i = 0; i < decoded.size(); ++i) {
    EXPECT_LT(MeanDifference(decoded[i], rendered[i]), 3.0) << rows[i].what << " (frame " << rows[i].frame << ")";
    // Where the second segment's picture begins; a frame early or late moves it by about 10 columns.
    EXPECT_NEAR(CityFrom(decoded[i]), CityFrom(rendered[i]), 2) << rows[i].what;
  }
  // The transition falls where the segments say: the second segment moves
  // in from the right over [4 s, 5 s), over the first photo.
  EXPECT_EQ(CityFrom(decoded[2]), kWidth) << "frame 119 shows only the first photo";
  for (size_t i = 3; i <= 5; ++i) {
    const int from = CityFrom(decoded[i]);
    EXPECT_GT(from, 0) << rows[i].what;
    EXPECT_LT(from, kWidth) << rows[i].what;
    EXPECT_GT(from, CityFrom(decoded[i + 1])) << "the second photo moves left, " << rows[i].what;
  }
  EXPECT_EQ(CityFrom(decoded[6]), 0) << "frame 165 shows only the second photo";
  // The first segment fades in from black over its first second.
  EXPECT_LT(MeanLuma(decoded[0]), 0.8 * MeanLuma(decoded[1]));

  // The music: the document's bed, a 440 Hz tone of amplitude 1/8, at 0.8,
  // running on from one audio block to the next as the tone it was made
  // from: no jump between two samples, and the tone's own frequency.
  const Tone tone = MeasureTone(DecodeAudio(movie, kRate, mScratch));
  EXPECT_NEAR(tone.rms, kToneRms, 0.005);
  EXPECT_EQ(tone.jumps, 0);
  EXPECT_NEAR(tone.frequency, 440.0, 2.0);
  Vistaro_freeRenderSession(session);
}

// The encoder program killed while it writes: the session ends with an
// error status and is never finished, and neither the movie nor its
// partial file is left.
TEST_F(Export, AnEncoderKilledMidExportEndsWithAnErrorAndLeavesNoFile) {
  ExportHost host;
  const fs::path folder = mScratch / "out";
  void* session = StartExport(host, folder / "Killed.mp4", 20);
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(host.WaitProgress());
  ASSERT_EQ(host.FinishedCount(), 0) << "the export ended before the encoder could be killed";
  ASSERT_GE(SignalHelperChildren("vistarix-encoder", SIGKILL), 1);
  ASSERT_TRUE(host.WaitEnded());
  EXPECT_EQ(host.FinishedCount(), 0);
  EXPECT_EQ(host.Statuses().size(), 1u);
  if (!host.Statuses().empty()) {
    EXPECT_TRUE(IsExportError(host.Statuses()[0])) << host.Statuses()[0];
  }
  EXPECT_FALSE(fs::exists(folder / "Killed.mp4"));
  EXPECT_EQ(FilesIn(folder), std::vector<fs::path>{});
  Vistaro_freeRenderSession(session);
}

// Outputs that cannot be written. With the right to mount, a read-only and a
// 64 KiB file system; without it, a folder that refuses writes (a regular
// file for root, which ignores permissions) and a file-size limit on the encoder.
TEST_F(Export, AnOutputThatCannotBeWrittenEndsWithAnErrorAndLeavesNoFile) {
  struct Row {
    const char* what;
    unsigned long flags;
    const char* options;
  } rows[] = {
      {"the output folder is not writable", MS_RDONLY, "size=1m"},
      {"the disk is full", 0, "size=64k"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const fs::path folder = mScratch / "out" / (r.flags ? "readonly" : "full");
    fs::create_directories(folder);
    const bool mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", r.flags, r.options) == 0;
    fs::path output = folder / "Sample.mp4";
    bool limited = false;
    if (!mounted && r.flags) {
      if (::geteuid() == 0) {
        std::ofstream(mScratch / "out" / "plain") << "a file, not a folder\n";
        output = mScratch / "out" / "plain" / "Sample.mp4";
      } else {
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
      }
    } else if (!mounted) {
      // The limit goes on the encoder only: the test writes its own files.
      const rlimit small{64 * 1024, RLIM_INFINITY};
      for (const pid_t encoder : HelperChildren("vistarix-encoder"))
        limited = ::prlimit(encoder, RLIMIT_FSIZE, &small, nullptr) == 0 || limited;
      ASSERT_TRUE(limited);
    }
    ExportHost host;
    void* session = StartExport(host, output, kSeconds);
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(host.WaitEnded());
    EXPECT_EQ(host.FinishedCount(), 0);
    ASSERT_EQ(host.Statuses().size(), 1u);
    EXPECT_TRUE(IsExportError(host.Statuses()[0])) << host.Statuses()[0];
    EXPECT_EQ(FilesIn(folder), std::vector<fs::path>{});
    EXPECT_FALSE(fs::exists(output));
    Vistaro_freeRenderSession(session);
    if (mounted) ::umount2(folder.c_str(), MNT_DETACH);
    fs::permissions(folder, fs::perms::owner_all);
  }
}

}  // namespace

namespace {

// The sample host's export command: the movie it writes, and the duration
// and size it prints, read from the file as the host reads it (without FFmpeg).
TEST(SampleHostExport, WritesTheMovieAndPrintsItsDurationAndSize) {
  const fs::path media = SampleMedia();
  ASSERT_FALSE(media.empty());
  const fs::path scratch = fs::temp_directory_path() / ("vx-host-export-" + std::to_string(::getpid()));
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  std::ofstream(scratch / "small.preset") << kSmallPreset;
  const fs::path host = fs::path(VX_BUILD_DIR) / "bin" / "vistarix-host";
  const fs::path movie = scratch / "Sample.mp4";
  struct Row {
    const char* what;
    std::string arguments;
    int exit;
    std::string said;  // a line the host prints
  } rows[] = {
      {"an export of two seconds",
       "--export " + Quoted(movie) + " --preset-file " + Quoted(scratch / "small.preset") + " --length 2", 0,
       "exported " + movie.string() + ": "},
      {"into a folder that does not exist", "--export " + Quoted(scratch / "none" / "Sample.mp4"), 1,
       "the export's folder of " + (scratch / "none" / "Sample.mp4").string() + " does not exist"},
      {"export options without an export", "--length 2", 2, "--length go with --export"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Into a file, not a pipe: the helpers the engine starts inherit the
    // host's standard error and may outlive it for a moment.
    const fs::path log = scratch / "host.log";
    const int status = std::system(
        (Quoted(host) + " --wait 60 " + r.arguments + " " + Quoted(media / "show.json") + " > " + Quoted(log) + " 2>&1")
            .c_str());
    const std::vector<uint8_t> said = ReadBytes(log);
    const std::string out(said.begin(), said.end());
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), r.exit) << out;
    const size_t at = out.find(r.said);
    ASSERT_NE(at, std::string::npos) << out;
    if (r.exit != 0) continue;
    // "exported PATH: 2.0xx s, N bytes"
    double seconds = 0;
    long long bytes = 0;
    ASSERT_EQ(std::sscanf(out.c_str() + at + r.said.size(), "%lf s, %lld bytes", &seconds, &bytes), 2) << out;
    EXPECT_EQ(bytes, (long long)fs::file_size(movie));
    EXPECT_NEAR(seconds, Probe(movie).duration, 0.01);
    EXPECT_NEAR(seconds, 2.0, 0.1);
    EXPECT_NE(out.find("exporting ["), std::string::npos) << "no progress bar: " << out;
  }
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
}

}  // namespace
