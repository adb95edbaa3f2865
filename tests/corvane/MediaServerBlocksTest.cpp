// The shared-memory blocks of a media server program that was killed: the
// server names every block after a tag its engine gave it, and once it has
// gone the engine removes whatever is left under that tag. Only names under
// the tags of the servers this test started are looked at (other programs
// make blocks of their own in /dev/shm meanwhile).
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "LinkTestSupport.h"
#include "corvane/MediaServerProtocol.h"
#include "support/MediaFixtures.h"
#include "tovcore/UTF.h"

namespace fs = std::filesystem;
using corvane::testcontrol::GetCounters;
using corvane::testcontrol::GetScript;

namespace {

class MediaServerBlocks : public ::testing::Test {
 protected:
  void SetUp() override {
    mMedia = fs::temp_directory_path() / ("vx-server-blocks-" + std::to_string(::getpid()));
    ASSERT_TRUE(MakeMediaSet(mMedia));
    corvane::testcontrol::Reset();
    GetScript().mediaLink = corvane::MediaLinkKind::kMediaServer;
    mServer = GetFileServer();
    ASSERT_TRUE(mServer);
  }
  void TearDown() override {
    mServer.reset();
    corvane::testcontrol::Reset();
    std::error_code ignored;
    fs::remove_all(mMedia, ignored);
  }
  fs::path mMedia;
  corvane::FileServerPtr mServer;
};

TEST_F(MediaServerBlocks, WhatAKilledServerLeftIsRemovedAndItsSuccessorRendersOn) {
  Opened o = Open(mServer, tovcore::UTF8to16((mMedia / "clip.mp4").string()));
  ASSERT_TRUE(o.source);
  corvane::VideoRendererPtr video = GetVideoRenderer(o.source, corvane::VideoRenderOptions());
  corvane::AudioRendererPtr audio = GetAudioRenderer(o.source, 48000, 2, 4800);
  ASSERT_TRUE(video && audio);
  // Frames held across the kill, and the server's pool filled.
  std::vector<processcoordination::BinaryReferencePtr> held;
  for (int n = 0; n < 4; ++n) {
    Rendered r = RenderVideo(video, corvane::RationalTime(n * 1000 + 500, 30000));
    ASSERT_EQ(r.status, 0);
    held.push_back(r.block);
  }
  ASSERT_EQ(RenderAudio(audio, corvane::RationalTime(1, 2)).status, 0);
  const std::vector<std::string> prefixes = GetCounters().mediaServerBlockPrefixes;
  ASSERT_EQ(prefixes.size(), 1u);
  const std::string prefix = prefixes[0];
  EXPECT_EQ(prefix.size(), std::string("/vxbd-").size() + std::to_string(::getuid()).size() + 1 + 16);

  // A block the server was writing when it was killed, made under its tag
  // as it makes them; and renders under way at the kill.
  const std::string planted = prefix + "0123456789ABCDEF";
  const int fd = ::shm_open(planted.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 4096), 0);
  ::close(fd);
  for (int n = 10; n < 16; ++n)
    video->RenderVideo([](const tovcore::utility::Guid&, processcoordination::BinaryReferencePtr, int32_t) {},
                       Tracked(tovcore::utility::Guid::CreateUnique()), corvane::RationalTime(n * 1000 + 500, 30000));
  const std::vector<pid_t> servers = HelperChildren("vistarix-mediaserver");
  ASSERT_EQ(servers.size(), 1u);
  ASSERT_EQ(::kill(servers[0], SIGKILL), 0);

  EXPECT_TRUE(WaitUntilNoneUnder(prefix)) << NamesUnder(prefix).size() << " blocks of the killed server left";
  // The frames held keep their pictures; the next server renders under a
  // tag of its own and its blocks go as they are taken.
  for (size_t n = 0; n < held.size(); ++n) ASSERT_TRUE(held[n] && held[n]->Size() > 0);
  Rendered next = RenderVideo(video, corvane::RationalTime(20 * 1000 + 500, 30000));
  EXPECT_EQ(next.status, 0);
  EXPECT_TRUE(next.block);
  const std::vector<std::string> after = GetCounters().mediaServerBlockPrefixes;
  ASSERT_EQ(after.size(), 2u);
  EXPECT_NE(after[1], prefix);
  held.clear();
  next = Rendered();
  video.reset();
  audio.reset();
  o = Opened();
  mServer.reset();
  corvane::testcontrol::Reset();  // lets go of the file server it handed out
  EXPECT_TRUE(WaitUntilNoneUnder(after[1])) << "blocks of the second server left after it ended";
  EXPECT_TRUE(LeftBlocks().empty());
}

// The tag travels as one line after the start-up token; anything else
// leaves the server with a tag of its own.
TEST(MediaServerBlockTag, OnlyAWholeTagLineIsRead) {
  namespace proto = corvane::mediaserverprotocol;
  const proto::BlockTag tag{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  EXPECT_EQ(proto::BlockTagLine(tag), "BLOCKS 0123456789ABCDEF");
  const proto::BlockTag before{9, 9, 9, 9, 9, 9, 9, 9};
  const struct {
    const char* line;
    bool read;
  } rows[] = {
      {"BLOCKS 0123456789ABCDEF", true},  {"BLOCKS 0123456789abcdef", false},
      {"BLOCKS 0123456789ABCDE", false},  {"BLOCKS 0123456789ABCDEF0", false},
      {"BLOCKS 0123456789ABCDEG", false}, {"blocks 0123456789ABCDEF", false},
      {"BLOCKS  123456789ABCDEF", false}, {"", false},
  };
  for (const auto& r : rows) {
    proto::BlockTag got = before;
    EXPECT_EQ(proto::ReadBlockTagLine(r.line, got), r.read) << r.line;
    EXPECT_EQ(got, r.read ? tag : before) << r.line;
  }
  // A request's block is the tag, then the request's last eight bytes.
  const tovcore::utility::Guid request = tovcore::utility::Guid::CreateUnique();
  const std::string name = processcoordination::SharedObjectName(proto::TaggedBlock(tag, request));
  const std::string requestName = processcoordination::SharedObjectName(request);
  EXPECT_EQ(name.substr(0, proto::TaggedBlockNamePrefix(tag).size()), proto::TaggedBlockNamePrefix(tag));
  EXPECT_EQ(proto::TaggedBlockNamePrefix(tag).substr(name.size() - 32), "0123456789ABCDEF");
  EXPECT_EQ(name.substr(name.size() - 16), requestName.substr(requestName.size() - 16));
}

}  // namespace
