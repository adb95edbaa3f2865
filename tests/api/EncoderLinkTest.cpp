/*
 * Tests how a session links to the encoder server and hands its formats and presets to callers. A
 * test scripts the server's behaviour, starts a session, sends a request and calls Settle before
 * it reads what the recorders received. Two callbacks are involved: the session's hears the
 * progress and failure of the link, the request's hears the list. The format block belongs to the
 * session, so pointers into it are good only until Release.
 */
#include "SessionTestSupport.h"
#include "vistarix/VistaroSessionTypes.h"

using Session = Vistarix::Vistarix;
using corvane::testcontrol::Outcome;

namespace {

class EncoderLink : public SessionFixture {
 protected:
  // Starts the session and drops its start-up notes, so that the recorder then holds only what the
  // requests cause. The encoder link is not made here; the first request for formats makes it.
  void StartLinked(Recorder* rec) {
    Start(&mInfo, rec);
    Settle();
    rec->Clear();
  }
  // Copies the four bytes because an offset into the recorded bytes need not be aligned for a
  // uint32_t. There is no range check, so check the note's size first.
  uint32_t U32(const Note& n, size_t at) {
    uint32_t v;
    std::memcpy(&v, n.bytes.data() + at, 4);
    return v;
  }
};

// The block is an 8-byte header, with the count first, and then records of 40 bytes. In record 0
// the name pointer is at offset 8, the two codes at 16 and 20, the identifier at 24 and the 64-bit
// word at 40, which ends the record at 48. The offsets below assume 8-byte pointers.
TEST_F(EncoderLink, FirstFormatRequestLinksAndAnswersTheBlock) {
  Recorder session, formats;
  StartLinked(&session);
  Script().encoderFormats = {
      {u"H.264 MP4", corvane::EncoderInfo{{0x61766331u, 0x6D703420u}, 9, 0x1122334455667788ull}},
      {u"PNG Sequence", corvane::EncoderInfo{{0x706E6720u, 0x73657120u}, 0, 2}},
  };
  EXPECT_EQ(Call(kQXGetZULFormatNames, nullptr, nullptr, &formats), 0u);
  Settle();
  EXPECT_EQ(session.Messages(), (std::vector<std::string>{"Creating ZULServer", "Creating Headless ZULServer",
                                                          "Creating ZULServer - Succeeded"}));
  // A link that succeeds sends the session messages only, no status.
  EXPECT_TRUE(session.Statuses().empty());
  const auto counters = corvane::testcontrol::GetCounters();
  EXPECT_EQ(counters.lastConnectionType, corvane::kServerConnection_Headless);
  EXPECT_EQ(corvane::testcontrol::LastEncoderServer()->HandlerInstallCount(), 3);

  ASSERT_EQ(formats.Notes().size(), 1u);
  const Note n = formats.Notes()[0];
  EXPECT_EQ(n.status, 18u);
  EXPECT_TRUE(n.hasBinding);
  ASSERT_EQ(n.size, 8u + 2 * 40);  // the block's real size
  EXPECT_EQ(U32(n, 0), 2u);
  EXPECT_EQ(U32(n, 4), 0u);
  const auto* block = static_cast<const QXZULFormatBlock*>(n.data);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(block->records[0].name)), u"H.264 MP4");
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(block->records[1].name)), u"PNG Sequence");
  EXPECT_EQ(U32(n, 16), 0x61766331u);
  EXPECT_EQ(U32(n, 20), 0x6D703420u);
  EXPECT_EQ(U32(n, 24), 0x6D703420u);  // data1: the second code
  uint16_t halves[2];
  std::memcpy(halves, n.bytes.data() + 28, 4);
  // The first code is split over data2 and data3, high half first: 0x61766331 gives 0x6176 and
  // 0x6331.
  EXPECT_EQ(halves[0], 0x6176);
  EXPECT_EQ(halves[1], 0x6331);
  for (int i = 32; i < 40; ++i) EXPECT_EQ(n.bytes[i], 0xFB);
  uint64_t word;
  std::memcpy(&word, n.bytes.data() + 40, 8);
  EXPECT_EQ(word, 0x1122334455667788ull);
  // Compares addresses, not text: the name handed out is the one the block points to. With two
  // formats, index 2 is out of range and gives null.
  EXPECT_EQ(Session::GetZULFormatName(1), reinterpret_cast<const char16_t*>(block->records[1].name));
  EXPECT_EQ(Session::GetZULFormatName(2), nullptr);

  // The identifier finds the type whatever its last eight bytes.
  _QXGUID id = block->records[0].formatID;
  std::memset(id.data4, 0x01, 8);
  const corvane::EncoderType* type = Session::GetEncoderType(id);
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(type->mFirstCode, 0x61766331u);
  // One changed bit in the first eight bytes is enough for the lookup to fail.
  id.data1 ^= 1;
  EXPECT_EQ(Session::GetEncoderType(id), nullptr);

  // A later request only replaces the callback.
  Recorder later;
  // The list was already sent, so this recorder hears nothing and the count of link requests stays
  // at 1.
  Call(kQXGetZULFormatNames, nullptr, nullptr, &later);
  Settle();
  EXPECT_TRUE(later.Notes().empty());
  EXPECT_EQ(corvane::testcontrol::GetCounters().encoderLinkRequests, 1);

  EXPECT_EQ(Session::GetZULLinkedServer(), corvane::testcontrol::LastEncoderServer());
  const _QXGUID kept = block->records[0].formatID;  // the block ends with the session
  Release();
  EXPECT_EQ(Session::GetEncoderType(kept), nullptr);
}

// A failure goes to the session's callback as a last message and one status: 17 for a wrong
// version, 16 for the others. The requester hears nothing. In the last case the encoder is
// scripted as online, yet the message names the file server, because the link depends on that
// first.
TEST_F(EncoderLink, FailuresAndRetries) {
  const struct {
    Outcome fileServer;
    Outcome encoder;
    int version;
    std::string lastText;
    uint32_t status;
  } cases[] = {
      {Outcome::kOnline, Outcome::kOnline, 8, "Creating ZULServer - Failed Bad Version Number", 17},
      {Outcome::kOnline, Outcome::kThrow, 7, "Creating ZULServer - Failed", 16},
      {Outcome::kOnline, Outcome::kOffline, 7, "Creating ZULServer - Server OFFLINE!", 16},
      {Outcome::kOnline, Outcome::kOnlineEmpty, 7, "Creating ZULServer - Server OFFLINE!", 16},
      {Outcome::kOffline, Outcome::kOnline, 7, "FileServerStatus: Creating linked CorvaneMediaServer - Server OFFLINE!",
       16},
  };
  for (const auto& c : cases) {
    corvane::testcontrol::Reset();
    Script().encoderLink = corvane::EncoderLinkKind::kScripted;
    Script().fileServer = c.fileServer;
    Script().encoder = c.encoder;
    Script().encoderVersion = c.version;
    Recorder session, formats;
    StartLinked(&session);
    Call(kQXGetZULFormatNames, nullptr, nullptr, &formats);
    Settle();
    EXPECT_EQ(session.Messages().back(), c.lastText);
    EXPECT_EQ(session.Statuses(), std::vector<uint32_t>{c.status}) << c.lastText;
    EXPECT_TRUE(formats.Notes().empty());
    EXPECT_FALSE(Session::GetZULLinkedServer());
    // No list yet: the next request tries again.
    const int before = corvane::testcontrol::GetCounters().encoderLinkRequests;
    Script().encoder = Outcome::kOnline;
    Script().encoderVersion = 7;
    Call(kQXGetZULFormatNames, nullptr, nullptr, &formats);
    Settle();
    // The retry mends the encoder's script but not the file server's, so the case with the file
    // server offline has no success to check.
    if (c.fileServer == Outcome::kOnline) {
      EXPECT_EQ(corvane::testcontrol::GetCounters().encoderLinkRequests, before + 1);
      ASSERT_EQ(formats.Notes().size(), 1u);
      EXPECT_EQ(formats.Notes()[0].status, 18u);
    }
    Release();
  }
}

TEST_F(EncoderLink, ConcurrentRequestsCoalesceAndAFailedListSendsNoData) {
  Recorder session, first, second;
  StartLinked(&session);
  // With the gate closed the link cannot finish, so the second request surely arrives while the
  // first is pending. Without it the first might get its list before the second is sent.
  corvane::testcontrol::EncoderGate().Close();
  Call(kQXGetZULFormatNames, nullptr, nullptr, &first);
  Call(kQXGetZULFormatNames, nullptr, nullptr, &second);
  corvane::testcontrol::EncoderGate().Open();
  Settle();
  EXPECT_EQ(corvane::testcontrol::GetCounters().encoderLinkRequests, 1);
  EXPECT_TRUE(first.Notes().empty());
  ASSERT_EQ(second.Notes().size(), 1u);  // the latest callback hears the list
  EXPECT_EQ(second.Notes()[0].status, 18u);
  Release();

  // Here the link works but reading the formats fails. That goes to the requester, as status 1
  // with no data and size 0, and no names are kept. The fresh session matters, since the earlier
  // one already had its list.
  Script().encoderInfoThrows = true;
  StartLinked(&session);
  Call(kQXGetZULFormatNames, nullptr, nullptr, &first);
  Settle();
  ASSERT_EQ(first.Notes().size(), 1u);
  EXPECT_EQ(first.Notes()[0].status, 1u);
  EXPECT_FALSE(first.Notes()[0].hasData);
  EXPECT_EQ(first.Notes()[0].size, 0u);
  EXPECT_EQ(Session::GetZULFormatName(0), nullptr);
  Release();
}

TEST_F(EncoderLink, Presets) {
  Recorder session, formats, presets;
  // No session: status 1.
  _QXGUID unknown{};
  Call(kQXGetZULPresetNames, &unknown, nullptr, &presets);
  // Checked without Settle: a refusal for lack of a session must reach the callback before the
  // call returns.
  ASSERT_EQ(presets.Notes().size(), 1u);
  EXPECT_EQ(presets.Notes()[0].status, 1u);
  presets.Clear();

  StartLinked(&session);
  Call(kQXGetZULFormatNames, nullptr, nullptr, &formats);
  Settle();
  ASSERT_EQ(formats.Notes().size(), 1u);
  const auto* block = static_cast<const QXZULFormatBlock*>(formats.Notes()[0].data);
  ASSERT_EQ(block->count, 2u);  // the built-in "H.264 MP4" (two presets) and "PNG Sequence" (none)

  Call(kQXGetZULPresetNames, &unknown, nullptr, &presets);
  _QXGUID mp4 = block->records[0].formatID, png = block->records[1].formatID;
  Call(kQXGetZULPresetNames, &mp4, nullptr, &presets);
  Call(kQXGetZULPresetNames, &png, nullptr, &presets);
  Settle();
  // The three answers come in the order of the requests: unknown format, MP4, PNG.
  const auto notes = presets.Notes();
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].status, 1u);
  EXPECT_EQ(notes[1].status, 19u);
  EXPECT_FALSE(notes[1].hasBinding);
  // Two presets of 24 bytes after the 8-byte header make 56. A format with no presets still gets
  // status 19, with the header alone and a count of 0, which sets it apart from an unknown
  // format's status 1.
  ASSERT_EQ(notes[1].size, 8u + 2 * 24);
  EXPECT_EQ(U32(notes[1], 0), 2u);
  EXPECT_EQ(notes[2].status, 19u);
  EXPECT_EQ(notes[2].size, 8u);
  EXPECT_EQ(U32(notes[2], 0), 0u);

  Script().presetRequestThrows = true;
  presets.Clear();
  Call(kQXGetZULPresetNames, &mp4, nullptr, &presets);
  // Again without Settle: the exception is caught within the call and turned into status 1 for the
  // requester.
  EXPECT_EQ(presets.Statuses(), std::vector<uint32_t>{1});
  Release();
}

}  // namespace
