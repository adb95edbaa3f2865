// A host opens media as soon as its session starts, often before the media
// link has answered for the media server: those opens wait for the answer
// instead of failing as if there were no server. Under load the answer
// comes late; here the link's gate holds it.
#include <cmath>
#include <filesystem>
#include <thread>

#include "SessionTestSupport.h"
#include "support/WavFile.h"
#include "tovcore/UTF.h"

using Session = Vistarix::Vistarix;
using corvane::testcontrol::Outcome;

namespace {

class MediaServerAnswer : public SessionFixture {
 protected:
  struct Answers {
    std::mutex m;
    std::vector<std::pair<int, bool>> got;  // status * 100 + tag, server given
    Vistarix::FileServerRequest Request(int tag) {
      return [this, tag](corvane::ConnectionStatus status, boost::shared_ptr<corvane::FileServer> server) {
        std::lock_guard<std::mutex> lock(m);
        got.push_back({status * 100 + tag, bool(server)});
      };
    }
    std::vector<std::pair<int, bool>> Got() {
      std::lock_guard<std::mutex> lock(m);
      return got;
    }
  };
};

TEST_F(MediaServerAnswer, FileServerRequestsMadeBeforeTheAnswerWaitForIt) {
  const struct {
    Outcome outcome;
    std::vector<std::pair<int, bool>> answers;
    int fileServerRequests;
  } cases[] = {
      {Outcome::kOnline, {{1, true}, {2, true}}, 1},
      {Outcome::kOffline, {{101, false}, {102, false}}, 0},
      {Outcome::kOnlineEmpty, {{101, false}, {102, false}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.outcome));
    corvane::testcontrol::Reset();
    Script().mediaServer = c.outcome;
    corvane::testcontrol::MediaServerGate().Close();
    Start(&mInfo, nullptr);
    Answers answers;
    Session::GetSourceServerRef(answers.Request(1));
    Session::GetSourceServerRef(answers.Request(2));
    Session::GetExecutor()->WaitForAll();
    EXPECT_TRUE(answers.Got().empty()) << "answered before the media server was";
    EXPECT_EQ(Session::Current()->GetFileServerState(), Session::kFileServerNone);
    corvane::testcontrol::MediaServerGate().Open();
    Settle();
    EXPECT_EQ(answers.Got(), c.answers);
    EXPECT_EQ(corvane::testcontrol::GetCounters().fileServerRequests, c.fileServerRequests);
    // Once the answer is in, a request is served as before: at once.
    Session::GetSourceServerRef(answers.Request(3));
    Settle();
    ASSERT_EQ(answers.Got().size(), 3u);
    EXPECT_EQ(answers.Got().back(), c.fileServerRequests ? std::make_pair(3, true) : std::make_pair(103, false));
    Release();
  }
}

TEST_F(MediaServerAnswer, ASessionEndedBeforeTheAnswerTellsItsWaitingRequestsOnce) {
  corvane::testcontrol::MediaServerGate().Close();
  Start(&mInfo, nullptr);
  Answers answers;
  Session::GetSourceServerRef(answers.Request(1));
  Release();
  EXPECT_EQ(answers.Got(), (std::vector<std::pair<int, bool>>{{101, false}}));
  corvane::testcontrol::MediaServerGate().Open();
  corvane::testcontrol::WaitForLink();
  EXPECT_EQ(answers.Got().size(), 1u) << "a request was answered twice";
  EXPECT_EQ(corvane::testcontrol::GetCounters().fileServerRequests, 0);
}

// Through the C interface and the real media server program: music opened
// right after the session starts opens once the media server is there.
TEST_F(MediaServerAnswer, MusicOpenedBeforeTheMediaServerAnswerOpens) {
  const std::filesystem::path wav = mFolder / "tone.wav";
  std::filesystem::create_directories(mFolder);
  std::vector<float> tone(48000);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.25f * float(std::sin(2 * M_PI * 440.0 * double(i) / 48000.0));
  ASSERT_TRUE(wavfile::Write(wav.string(), wavfile::Spread(tone, 2), 2, 48000));
  Script().mediaLink = corvane::MediaLinkKind::kMediaServer;
  corvane::testcontrol::MediaServerGate().Close();
  Recorder session;
  ASSERT_TRUE(Start(&mInfo, &session));
  const std::u16string path = tovcore::UTF8to16(wav.string());
  Recorder open;
  void* clip = reinterpret_cast<void*>(Call(kQXOpenClip, const_cast<char16_t*>(path.c_str()), nullptr, &open));
  ASSERT_TRUE(clip);
  Session::GetExecutor()->WaitForAll();
  EXPECT_TRUE(open.Notes().empty()) << "the open was answered before the media server was";
  corvane::testcontrol::MediaServerGate().Open();
  ASSERT_TRUE(open.WaitFor(1));
  EXPECT_EQ(open.Notes()[0].status, uint32_t(kQXSuccess));
  EXPECT_EQ(Vistarix::VistaroFunctionImpl(kQXCloseClip, clip, nullptr, nullptr, nullptr, nullptr), 0u);
  Release();
}

}  // namespace
