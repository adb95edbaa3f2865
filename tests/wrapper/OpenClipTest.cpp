// A host opens a real video and a real music file through the C interface
// and the real bundle: the engine starts its media server helper, the host's
// callback hears that each opened, and the description says what each is.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "support/MediaFixtures.h"
#include "vistarix/Vistaro.h"

namespace fs = std::filesystem;

namespace {

struct Host {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint32_t> statuses;
  static void Proc(_QXResult* r, QXStatusEnum status) {
    Host* self = static_cast<Host*>(r->refCon);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->statuses.push_back(status);
    self->changed.notify_all();
  }
  // The first status other than a message, waited for (bounded: it comes
  // from another thread).
  int First() {
    std::unique_lock<std::mutex> lock(mutex);
    int found = -1;
    changed.wait_for(lock, std::chrono::seconds(30), [&] {
      for (uint32_t s : statuses)
        if (s != kQXDisplayMessage) return (found = int(s)), true;
      return false;
    });
    return found;
  }
};

std::vector<uint16_t> Path16(const fs::path& p) {
  const std::string s = p.string();
  return std::vector<uint16_t>(s.begin(), s.end() + 1);  // ASCII paths, zero-terminated
}

TEST(OpenClipThroughTheCInterface, AVideoAndAMusicFileDescribeThemselves) {
  const fs::path media = fs::temp_directory_path() / ("vx-cclips-" + std::to_string(::getpid()));
  ASSERT_TRUE(MakeMediaSet(media));
  ASSERT_TRUE(Vistaro_init());
  Host session;
  void* s = Vistaro_newSession(&Host::Proc, &session);
  ASSERT_NE(s, nullptr);
  // The media server is there once the session says so.
  ASSERT_EQ(session.First(), int(kQXSuccess));

  struct File {
    const char* name;
    bool video;
    int width, height;
    int64_t sampleTicks;
  } files[] = {{"clip.mp4", true, 320, 240, 5292000}, {"tone.flac", false, 0, 0, 5760000}};
  for (const File& f : files) {
    SCOPED_TRACE(f.name);
    Host host;
    const std::vector<uint16_t> path = Path16(media / f.name);
    void* clip = Vistaro_openFile(path.data(), &Host::Proc, &host);
    ASSERT_NE(clip, nullptr);
    ASSERT_EQ(host.First(), int(kQXSuccess));
    QXSourceInfo info;
    std::memset(&info, 0, sizeof info);
    Vistaro_getSourceInfo(clip, &info);
    EXPECT_EQ(bool(info.hasVideo), f.video);
    EXPECT_TRUE(info.hasAudio);
    EXPECT_EQ(info.frameRect.right - info.frameRect.left, f.width);
    EXPECT_EQ(info.frameRect.bottom - info.frameRect.top, f.height);
    EXPECT_EQ(info.audioSampleRate.numerator, f.sampleTicks);
    EXPECT_GT(info.duration.numerator, 0);
    EXPECT_EQ(Vistaro_closeClip(clip), 0u);
  }
  EXPECT_EQ(Vistaro_shutdown(s), 0u);
  std::error_code ignored;
  fs::remove_all(media, ignored);
}

}  // namespace
