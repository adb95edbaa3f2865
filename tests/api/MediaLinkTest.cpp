/*
 * These tests drive a session against a scripted media link and check what the host hears and what
 * callers of GetSourceServerRef get. A test usually scripts the outcomes, starts the session with
 * a Recorder as host callback, settles the queues, reads the notes and releases the session. Gates
 * hold a link answer back, so the moment between request and answer can be examined. Script, gates
 * and counters are shared by the whole process, so the loops call Reset before they script the
 * next round. The status decides the expectation: 0 for a usable server, 4 for the host when it is
 * offline, 1 for a failure.
 */
#include <fstream>
#include <thread>

#include "SessionTestSupport.h"
#include "base/SessionHooks.h"
#include "tovcore/Threads.h"

using Session = Vistarix::Vistarix;
using corvane::testcontrol::Outcome;

namespace {

class MediaLink : public SessionFixture {
 protected:
  // A file-server request that records its answer.
  struct Answers {
    // Guards both vectors, since an answer may come on a session thread as well as on the
    // caller's.
    std::mutex m;
    std::vector<std::pair<int, bool>> got;  // status, server given
    std::vector<std::thread::id> threads;
    Vistarix::FileServerRequest Request(int tag) {
      return [this, tag](corvane::ConnectionStatus status, boost::shared_ptr<corvane::FileServer> server) {
        std::lock_guard<std::mutex> lock(m);
        // Status and tag share one int, so an answer shows both its result and the request it
        // belongs to. Tag 2 with status 1 is stored as 102, and status 0 leaves the tag alone,
        // which needs tags below 100.
        got.push_back({status * 100 + tag, bool(server)});
        // Kept in step with got, so that threads[i] is the thread that delivered got[i].
        threads.push_back(std::this_thread::get_id());
      };
    }
  };
};

// The answer to the media server request decides what the host is told. A throwing link is a
// failure (1), while an online answer without a server counts as offline (4) just like a plain
// offline one. The client is initialized only in the last row, where a server really came.
TEST_F(MediaLink, MediaServerOutcomes) {
  const struct {
    Outcome outcome;
    std::vector<std::string> texts;
    std::vector<uint32_t> statuses;
    int initializeCalls;
  } cases[] = {
      {Outcome::kThrow, {"CreateSourceServer:Creating QXServer", "CreateSourceServer:Creating - Failed"}, {1}, 0},
      {Outcome::kOffline,
       {"CreateSourceServer:Creating QXServer", "QXServerSstatus:Creating QXServer - Server OFFLINE!"},
       {4},
       0},
      {Outcome::kOnlineEmpty,
       {"CreateSourceServer:Creating QXServer", "QXServerSstatus:Creating QXServer - Server OFFLINE!"},
       {4},
       0},
      {Outcome::kOnline, {"CreateSourceServer:Creating QXServer"}, {0}, 1},
  };
  for (const auto& c : cases) {
    // Reset comes before the outcome is scripted and before Start, because the start itself
    // already asks for the media server. It also sets the counters back, so the expected calls are
    // those of one round.
    corvane::testcontrol::Reset();
    Script().mediaServer = c.outcome;
    Recorder rec;
    Start(&mInfo, &rec);
    Settle();
    EXPECT_EQ(rec.Messages(), c.texts) << int(c.outcome);
    EXPECT_EQ(rec.Statuses(), c.statuses) << int(c.outcome);
    EXPECT_EQ(corvane::testcontrol::GetCounters().initializeClientCalls, c.initializeCalls);
    // Without a media server every file-server request fails at once.
    Answers answers;
    // Tag 0 leaves the bare status times 100: 0 with a server, 1 * 100 + 0 = 100 for the three
    // outcomes without one.
    Session::GetSourceServerRef(answers.Request(0));
    Settle();
    ASSERT_EQ(answers.got.size(), 1u);
    EXPECT_EQ(answers.got[0].first, c.outcome == Outcome::kOnline ? 0 : 100);
    Release();
  }
}

// The start does not wait for the media server: it returns while the gate is closed, and the
// status follows once the gate opens.
TEST_F(MediaLink, TheMediaServerAnswersLate) {
  corvane::testcontrol::MediaServerGate().Close();
  Recorder rec;
  Start(&mInfo, &rec);
  EXPECT_TRUE(rec.Statuses().empty());
  corvane::testcontrol::MediaServerGate().Open();
  Settle();
  EXPECT_EQ(rec.Statuses(), std::vector<uint32_t>{0});
  Release();
}

// Requests that arrive while the file server is connecting share one connection attempt and are
// answered in the order they were made.
TEST_F(MediaLink, RequestsWaitForTheConnectionInOrder) {
  Start(&mInfo, nullptr);
  Settle();
  // Closed after the media server has settled, so that the file server's answer is the one held
  // back.
  corvane::testcontrol::FileServerGate().Close();
  Answers answers;
  for (int i = 1; i <= 3; ++i) Session::GetSourceServerRef(answers.Request(i));
  Session::GetExecutor()->WaitForAll();  // the request went out; its answer is held
  EXPECT_TRUE(answers.got.empty());
  EXPECT_EQ(Session::Current()->GetFileServerState(), Session::kFileServerConnecting);
  corvane::testcontrol::FileServerGate().Open();
  Settle();
  // Status 0 leaves the tags as they are, so the list shows the order too. The counter below shows
  // that three requests cost a single one on the link.
  EXPECT_EQ(answers.got, (std::vector<std::pair<int, bool>>{{1, true}, {2, true}, {3, true}}));
  EXPECT_EQ(corvane::testcontrol::GetCounters().fileServerRequests, 1);

  // Connected: answered at once, on the caller's thread.
  Session::GetSourceServerRef(answers.Request(4));
  // There is no Settle before this check: an answer that was queued instead of given inside the
  // call would be missing here.
  ASSERT_EQ(answers.got.size(), 4u);
  EXPECT_EQ(answers.got[3], std::make_pair(4, true));
  EXPECT_EQ(answers.threads[3], std::this_thread::get_id());
  // The build number is known once the file server is connected; the offline test below expects it
  // empty.
  EXPECT_EQ(Session::GetBuildNumber(), u"7.0.1 (in-process)");
  Release();
}

TEST_F(MediaLink, AFileServerThatIsNotUsableCountsAsOffline) {
  // Four different answers must come to the same result for the caller, status 1 and no server,
  // even where the link reports online or hands over a server together with an offline status.
  for (Outcome outcome : {Outcome::kOffline, Outcome::kOfflineWithServer, Outcome::kOnlineEmpty, Outcome::kThrow}) {
    corvane::testcontrol::Reset();
    Script().fileServer = outcome;
    Recorder rec;
    Start(&mInfo, &rec);
    Settle();
    Answers answers;
    // The session executor is held so that both requests wait for the
    // connection (a request made after it settled is answered at once).
    tovcore::threads::Gate hold(false);
    // The task holds the gate by reference, so it has to be let through by Open before this
    // round's scope ends.
    Session::GetExecutor()->Post([&hold] { hold.PassThrough(); });
    Session::GetSourceServerRef(answers.Request(1));
    Session::GetSourceServerRef(answers.Request(2));
    hold.Open();
    Settle();
    EXPECT_EQ(answers.got, (std::vector<std::pair<int, bool>>{{101, false}, {102, false}})) << int(outcome);
    EXPECT_EQ(rec.Messages().back(), "FileServerStatus: Creating linked CorvaneMediaServer - Server OFFLINE!");
    // Offline for the rest of the session: answered at once, not asked again.
    Session::GetSourceServerRef(answers.Request(3));
    // Checked without Settle. 103 is status 1 with tag 3.
    EXPECT_EQ(answers.got.back(), std::make_pair(103, false));
    // Three requests, yet one on the link: a failed attempt is remembered and not repeated. Reset
    // at the top of the loop lets the count start from zero in each round.
    EXPECT_EQ(corvane::testcontrol::GetCounters().fileServerRequests, 1);
    EXPECT_TRUE(Session::GetBuildNumber().empty());
    Release();
  }
}

// Ending the session must answer whoever still waits for the file server, and the link's own
// answer, which comes later, must not answer them a second time.
TEST_F(MediaLink, ShutdownAnswersTheWaitingRequests) {
  Start(&mInfo, nullptr);
  Settle();
  corvane::testcontrol::FileServerGate().Close();
  Answers answers;
  Recorder folder;
  Session::GetSourceServerRef(answers.Request(1));
  Call(kQXGetMediaCacheFolder, nullptr, nullptr, &folder);
  // Both requests have to be waiting on the held answer before the release, or the test would not
  // reach the case it is about.
  Session::GetExecutor()->WaitForAll();
  Release();
  // Read right after Release, so the waiting requests are answered before it returns. The
  // file-server request gets status 1, and the cache folder request reports 4 to its own callback.
  EXPECT_EQ(answers.got, (std::vector<std::pair<int, bool>>{{101, false}}));
  ASSERT_EQ(folder.Notes().size(), 1u);
  EXPECT_EQ(folder.Notes()[0].status, 4u);
  corvane::testcontrol::FileServerGate().Open();
  Settle();  // the late answer finds no session
  EXPECT_EQ(answers.got.size(), 1u);
}

// Answers that arrive for an ended session must change neither that session nor its successor, and
// neither host may hear of them.
TEST_F(MediaLink, LateAnswersToAnEndedSessionReachNobody) {
  Recorder oldHost, newHost;
  Start(&mInfo, &oldHost);
  Settle();
  Session::Ptr old = Session::Current();  // as a link answer still running with it would
  Release();
  Start(&mInfo, &newHost);
  Settle();
  // Starting and ending leave notes of their own; with both recorders emptied, a note found later
  // can only come from the late answers.
  oldHost.Clear();
  newHost.Clear();
  old->CorvaneMediaServerStatus(corvane::kConnectionStatus_Offline, nullptr);
  old->FileServerStatus(corvane::kConnectionStatus_OK, boost::shared_ptr<corvane::FileServer>(new corvane::FileServer));
  old->FileServerStatus(corvane::kConnectionStatus_Offline, nullptr);
  old->EncoderServerStatus(corvane::kConnectionStatus_Offline, nullptr);
  EXPECT_TRUE(newHost.Notes().empty());
  EXPECT_TRUE(oldHost.Notes().empty());
  // The late OK with a server did not revive the ended session. The new one is still at None
  // because nobody has asked it for a file server.
  EXPECT_EQ(old->GetFileServerState(), Session::kFileServerOffline);
  EXPECT_EQ(Session::Current()->GetFileServerState(), Session::kFileServerNone);
  old.reset();
  Release();
}

TEST_F(MediaLink, MediaCacheFolder) {
  Recorder rec;
  // No session: nothing.
  Call(kQXGetMediaCacheFolder, nullptr, nullptr, &rec);
  EXPECT_TRUE(rec.Notes().empty());

  Start(&mInfo, nullptr);
  Settle();
  // 17 UTF-16 units, the accented letter being one of them, so the expected size is 34 bytes.
  const std::u16string path = u"/srv/caches/M\u00e9dia";
  bool terminated = false;
  rec.mOnNote = [&](_QXResult* r) {
    // dataSize counts bytes, so half of it is the index just past the text: 34 / 2 = 17, where the
    // NUL must be.
    terminated = r->data && static_cast<const char16_t*>(r->data)[r->dataSize / 2] == 0;
  };
  Call(kQXSetMediaCacheFolder, const_cast<char16_t*>(path.c_str()), nullptr, &rec);
  Settle();
  ASSERT_EQ(rec.Notes().size(), 1u);
  Note n = rec.Notes()[0];
  EXPECT_EQ(n.status, 26u);
  EXPECT_FALSE(n.hasBinding);
  EXPECT_EQ(n.size, path.size() * 2);
  EXPECT_EQ(n.Text16(), path);
  EXPECT_TRUE(terminated);  // NUL-terminated, the NUL not counted
  rec.mOnNote = nullptr;
  // Setting the folder also leaves a settings file in the test's folder.
  std::ifstream settings(mFolder / "FileServer.settings");
  EXPECT_TRUE(settings.good());

  rec.Clear();
  Call(kQXGetMediaCacheFolder, nullptr, nullptr, &rec);
  Settle();
  ASSERT_EQ(rec.Notes().size(), 1u);
  EXPECT_EQ(rec.Notes()[0].Text16(), path);

  // No folder given: a failure, and the stored folder stays.
  rec.Clear();
  Call(kQXSetMediaCacheFolder, nullptr, nullptr, &rec);
  Call(kQXGetMediaCacheFolder, nullptr, nullptr, &rec);
  Settle();
  // The answers keep the order of the calls: first the refused set with 1, then the get with 26
  // and the earlier path.
  ASSERT_EQ(rec.Notes().size(), 2u);
  EXPECT_EQ(rec.Notes()[0].status, 1u);
  EXPECT_EQ(rec.Notes()[1].status, 26u);
  EXPECT_EQ(rec.Notes()[1].Text16(), path);
  Release();

  // Offline media server: 4.
  Script().mediaServer = Outcome::kOffline;
  Start(&mInfo, nullptr);
  Settle();
  rec.Clear();
  Call(kQXSetMediaCacheFolder, const_cast<char16_t*>(path.c_str()), nullptr, &rec);
  Call(kQXGetMediaCacheFolder, nullptr, nullptr, &rec);
  // No Settle is needed here: with the media server offline both rows answer before the call
  // returns.
  ASSERT_EQ(rec.Notes().size(), 2u);
  EXPECT_EQ(rec.Notes()[0].status, 4u);
  EXPECT_EQ(rec.Notes()[1].status, 4u);
  Release();
}

// A host callback that answers through the record it is handed: the engine reads the answer field
// back after the call, and 0 refuses the codec.
void RefuseCodec(_QXResult* r, QXStatusEnum) {
  auto* record = static_cast<QXCodecInvocationRecord*>(r->data);
  EXPECT_EQ(r->dataSize, 16u);
  EXPECT_STREQ(record->codecName, "prores");
  record->answer = 0;
}

TEST_F(MediaLink, CodecQuestionsAndConformingProgress) {
  Recorder rec;
  Start(&mInfo, &rec);
  Settle();
  Answers answers;
  Session::GetSourceServerRef(answers.Request(0));
  Settle();
  auto server = corvane::testcontrol::LastFileServer();
  ASSERT_TRUE(server);

  rec.Clear();
  // With the recorder as callback the question comes back true. The note carries the 16-byte
  // record that RefuseCodec writes its answer to.
  EXPECT_TRUE(server->AskCodecInvocation("h264"));
  ASSERT_EQ(rec.Notes().size(), 1u);
  EXPECT_EQ(rec.Notes()[0].status, 32u);
  EXPECT_EQ(rec.Notes()[0].size, 16u);
  EXPECT_TRUE(rec.Notes()[0].hasBinding);

  Start(nullptr, nullptr);  // keeps the recorder
  QXHostInfo* none = nullptr;
  // This start replaces the recorder with RefuseCodec. It is the third start on the same session,
  // which is why three releases follow at the end.
  Vistarix::VistaroFunctionImpl(kQXInitVistarix, nullptr, reinterpret_cast<void*>(uintptr_t(VISTARO_API_VERSION)), none,
                                &RefuseCodec, nullptr);
  EXPECT_FALSE(server->AskCodecInvocation("prores"));

  // Conforming progress goes to the clips that show the file.
  std::vector<std::pair<std::u16string, double>> progress;
  // The handler is shared by the process, and the replacement below refers to a local vector, so
  // the previous one is saved here and put back before the test ends.
  const Vistarix::ConformProgressHandler clips = Vistarix::GetConformProgressHandler();
  Vistarix::SetConformProgressHandler([&](const std::u16string& name, double f) { progress.push_back({name, f}); });
  server->ReportProgress("Conforming", 0.25, {u"/media/a.mov", u"other"});
  // Of the three reports just the first gets through, and with one of its two names: another kind
  // of progress or an empty list of files reaches no clip.
  server->ReportProgress("Indexing", 0.5, {u"/media/a.mov"});
  server->ReportProgress("Conforming", 0.5, {});
  Vistarix::SetConformProgressHandler(clips);
  EXPECT_EQ(progress, (std::vector<std::pair<std::u16string, double>>{{u"/media/a.mov", 0.25}}));

  for (int i = 0; i < 3; ++i) Release();
  // No session: the codec is allowed.
  EXPECT_TRUE(server->AskCodecInvocation("prores"));
}

// A session without a host callback has nobody to ask, so the codec is allowed, as it is without a
// session.
TEST_F(MediaLink, CodecAllowedWithoutASessionCallback) {
  Start(&mInfo, nullptr);
  Settle();
  Answers answers;
  Session::GetSourceServerRef(answers.Request(0));
  Settle();
  EXPECT_TRUE(corvane::testcontrol::LastFileServer()->AskCodecInvocation("prores"));
  Release();
}

// ---- supported formats ----

TEST(SupportedFormats, TextFromTheFormatMap) {
  using M = std::map<std::u16string, std::u16string>;
  // The keys are lists of patterns split at semicolons; what follows the "*." is kept once, and
  // CSV is always added at the end. So "*.a;*.b" with "*.b;*.c" gives a;b;c;CSV;. Patterns without
  // an extension drop out, case matters, and a CSV from the map does not replace the added one.
  const struct {
    M map;
    std::u16string text;
  } cases[] = {
      {{}, u"CSV;"},
      {{{u"*.jpg;*.jpeg", u""}, {u"*.mov", u""}}, u"jpg;jpeg;mov;CSV;"},
      {{{u"*.a;*.b", u""}, {u"*.b;*.c", u""}}, u"a;b;c;CSV;"},
      {{{u"*", u""}, {u"**", u""}, {u"*.png", u""}}, u"png;CSV;"},
      {{{u"*.x;", u""}}, u"x;CSV;"},
      {{{u"*.CSV", u""}}, u"CSV;CSV;"},
      {{{u"*.mts", u""}, {u"*.ts", u""}}, u"mts;ts;CSV;"},  // a tail of a longer extension is its own
      {{{u"*.JPG", u""}, {u"*.jpg", u""}}, u"JPG;jpg;CSV;"},
  };
  for (const auto& c : cases) EXPECT_EQ(Vistarix::BuildSupportedFormatsText(c.map), c.text);
}

TEST_F(MediaLink, SupportedFormatsThroughTheSession) {
  Recorder rec;
  Call(kQXGetSupportedFormats, nullptr, nullptr, &rec);  // no session: nothing
  Start(&mInfo, &rec);
  Settle();
  rec.Clear();
  Script().fileFormats = {{u"*.jpg;*.jpeg", u"JPEG"}, {u"*.mov", u"Movie"}};
  // No callback is passed, so the answer goes to the session's own recorder.
  EXPECT_EQ(Call(kQXGetSupportedFormats), 0u);
  Settle();
  ASSERT_EQ(rec.Notes().size(), 1u);
  EXPECT_EQ(rec.Notes()[0].status, 5u);
  EXPECT_EQ(rec.Notes()[0].Text(), "jpg;jpeg;mov;CSV;");
  // The text is one byte a character without a NUL: 4 + 5 + 4 + 4 = 17.
  EXPECT_EQ(rec.Notes()[0].size, 17u);

  // A link error reading the map: a failure, and nothing after it.
  Script().formatMapThrows = true;
  rec.Clear();
  Call(kQXGetSupportedFormats);
  EXPECT_EQ(rec.Statuses(), std::vector<uint32_t>{1});
  Release();

  Script().formatMapThrows = false;
  Script().mediaServer = Outcome::kOffline;
  Start(&mInfo, &rec);
  Settle();
  rec.Clear();
  Call(kQXGetSupportedFormats);
  Settle();
  // An offline media server gives 1 here, whereas the cache folder rows report 4 for it.
  EXPECT_EQ(rec.Statuses(), std::vector<uint32_t>{1});
  Release();
}

// An error whose code is 0 would otherwise reach the host as status 0, which stands for success.
TEST(LinkErrors, ACodeOfZeroIsAFailure) {
  EXPECT_EQ(Vistarix::StatusOfLinkError(0), kQXFailure);
  EXPECT_EQ(Vistarix::StatusOfLinkError(4), kQXOffline);
}

}  // namespace
