// The typed message adapters: conversion errors and their exact texts, reader
// failures, notifications, answer shapes, and the whole path on loopback.
#include <future>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link/MessageHandlerAdapters.h"
#include "tovcore/JSONText.h"
#include "tovcore/UTF.h"
#include "tovmarshal/RPCClient.h"
#include "tovmarshal/RPCServer.h"

using namespace tovcore::serialization;
using tovcore::filesupport::File;
using tovcore::utility::Guid;
using tovmarshal::Params;
using tovmarshal::Responder;
using Rational = boost::rational<long long>;

namespace {

// The type name that the error texts give for a string parameter.
const char kUTF8[] = "SbIhSt11char_traitsIhEN7tovcore7utility19SmallBlockAllocator12STLAllocatorIhEEE";
// In upper case because Guid writes itself that way; the tests compare its output with this text
// directly.
const char kGuidText[] = "0123ABCD-4567-89EF-0123-456789ABCDEF";

// Records what a responder sends.
struct Recorded {
  int answers = 0;
  // Whether the last answer carried a result. If it did not, code and text describe the error.
  bool ok = false;
  std::string result;  // JSON text of a result
  int code = 0;
  std::string text;
};

// Holds a reference to r, so the Recorded must outlive the responder. Counting the answers is what
// lets a test tell one answer from two.
Responder RecordingResponder(Recorded& r) {
  return Responder([&r](const JSONValuePtr& result, int code, const std::u16string& text) {
    ++r.answers;
    r.ok = bool(result);
    if (result) r.result = WriteJSONText(*result);
    r.code = code;
    r.text = tovcore::UTF16to8(text);
  });
}

// The object form of a rational, with the numbers passed on as given. Reducing them and moving the
// sign is left to the reader under test.
JSONValuePtr Rat(long long value, long long scale) {
  JSONValuePtr o = NewObject();
  AddToObject(*o, "value", NewInt(value));
  AddToObject(*o, "scale", NewInt(scale));
  return o;
}

Params Of(std::initializer_list<JSONValuePtr> values) { return Params(values); }

// Runs a request adapter over `params` with a recording responder; returns
// whether the handler ran, and whether something was raised.
template <class F>
std::pair<bool, bool> RunAdapter(const F& f, bool& called, const Params& params, Recorded& recorded) {
  tovmarshal::FunctionRequestHandler<F> handler(f);
  Responder responder = RecordingResponder(recorded);
  // The cases share this flag through the handlers that set it, so it is cleared before every run.
  called = false;
  bool raised = false;
  try {
    handler.HandleRequest(responder, params);
  } catch (...) {
    raised = true;
  }
  return {called, raised};
}

using RenderVideoFn = boost::function<void(Responder&, const File&, const Guid&, const Guid&, const Rational&,
                                           const corvane::VideoRenderOptions&)>;

}  // namespace

// A parameter that cannot be converted is both answered and raised: one -10004 with the text goes
// to the responder, then the exception leaves the adapter. The handler itself is not called.
TEST(MessageAdapters, WrongParameterKindsAreAnsweredWithTheFixedTexts) {
  bool called = false;
  // A generic lambda that accepts any arguments, so the same body fits all the signatures below.
  // The adapter takes the parameter types from the boost::function, not from the lambda.
  auto mark = [&called](auto&&...) { called = true; };
  RenderVideoFn renderVideo = [&](Responder&, const File&, const Guid&, const Guid&, const Rational&,
                                  const corvane::VideoRenderOptions&) { called = true; };
  boost::function<void(Responder&, const corvane::clientinfoprotocol::ClientInfo&)> connect = mark;
  boost::function<void(Responder&, const Guid&, const Guid&)> renderAudio = mark;
  // Takes the GUID by value where the audio handler takes a reference. The error text names the
  // same type in both cases.
  boost::function<void(Responder&, const File&, Guid)> snapshot = mark;
  boost::function<void(Responder&, const std::u16string&, const Guid&)> connectToServer = mark;
  boost::function<void(Responder&, const File&, std::vector<Guid>)> itemsAsXML = mark;
  boost::function<void(Responder&, const corvane::OmniviaAssetRequestInfo&, const corvane::AudioRenderOptions&,
                       const Rational&, const uint32_t&)>
      omniviaAudio = mark;
  boost::function<void(Responder&, const File&, const corvane::SourceInfo&)> createSource = mark;
  boost::function<void(Responder&, const tovcore::filesupport::Dir&, const std::u16string&)> createProject = mark;

  const JSONValuePtr file = NewString("/tmp/a.project");
  const JSONValuePtr guid = NewString(kGuidText);
  struct Case {
    const char* what;
    std::function<std::pair<bool, bool>(Recorded&)> run;
    std::string text;
  } cases[] = {
      {"RenderVideo, text as the rational",
       [&](Recorded& r) {
         // Arguments are counted from 1 without the responder, so the text in fourth place is
         // argument 4.
         return RunAdapter(renderVideo, called, Of({file, guid, guid, NewString("1/2"), NewObject()}), r);
       },
       std::string("Argument 4 expected convertible to N5boost8rationalIxEE found ") + kUTF8},
      {"ConnectToServerWithVersion, text as the client",
       [&](Recorded& r) { return RunAdapter(connect, called, Of({NewString("me")}), r); },
       std::string("Argument 1 expected convertible to N7corvane18clientinfoprotocol10ClientInfoE found ") + kUTF8},
      {"RenderAudio, both wrong: only the first is named",
       [&](Recorded& r) {
         // Both values are wrong, but reading stops at the first one. The found types are the
         // compiler's short names: y for NewUInt here, x for NewInt, d for a double, b for a
         // boolean.
         return RunAdapter(renderAudio, called, Of({NewUInt(1), NewInt(-2)}), r);
       },
       "Argument 1 expected convertible to N7tovcore7utility4GuidE found y"},
      {"RenderAudio, an empty value",
       [&](Recorded& r) {
         // An empty value is reported as v, the name of void. The last case expects the same text
         // for a parameter that is not there at all.
         return RunAdapter(renderAudio, called, Of({guid, NewNull()}), r);
       },
       "Argument 2 expected convertible to N7tovcore7utility4GuidE found v"},
      {"RenderAudio, a GUID text too short to parse",
       [&](Recorded& r) {
         // The value is a string, as it should be, but not a readable GUID. It is reported like a
         // value of the wrong kind, so the found type alone does not tell the two apart.
         return RunAdapter(renderAudio, called, Of({NewString("0123ABCD"), guid}), r);
       },
       std::string("Argument 1 expected convertible to N7tovcore7utility4GuidE found ") + kUTF8},
      {"GetProjectSnapshot, GUID by value given a boolean",
       [&](Recorded& r) {
         return RunAdapter(snapshot, called, Of({file, NewBool(true)}), r);
       },
       "Argument 2 expected convertible to N7tovcore7utility4GuidE found b"},
      {"ConnectToServer, an array as the name",
       [&](Recorded& r) {
         // The long name belongs to the array type that holds the JSON values. The array is empty,
         // so its kind alone decides.
         return RunAdapter(connectToServer, called, Of({NewArray(), guid}), r);
       },
       "Argument 1 expected convertible to "
       "SbItSt11char_traitsItEN7tovcore7utility19SmallBlockAllocator12STLAllocatorItEEE found "
       "N7tovcore7utility19SmallBlockAllocator6vectorIN5boost10shared_ptrINS3_3anyEEEEE"},
      {"GetItemsAsXML, an object as the list",
       [&](Recorded& r) {
         // Likewise for an object: its map type is named although it has no members.
         return RunAdapter(itemsAsXML, called, Of({file, NewObject()}), r);
       },
       "Argument 2 expected convertible to St6vectorIN7tovcore7utility4GuidESaIS2_EE found "
       "N7tovcore7utility19SmallBlockAllocator3mapISbIhSt11char_traitsIhENS1_12STLAllocatorIhEEEN5boost10shared_"
       "ptrINS8_3anyEEESt4lessIS7_EEE"},
      {"CreateOmniviaAudioRenderingSession, a double as the count",
       [&](Recorded& r) {
         // The two empty objects before it are accepted as the request info and the options, so
         // the error is about the fourth argument. A double is not converted to an unsigned count.
         return RunAdapter(omniviaAudio, called, Of({NewObject(), NewObject(), Rat(1, 1), NewDouble(2.5)}), r);
       },
       "Argument 4 expected convertible to j found d"},
      {"CreateSource, a number as the description",
       [&](Recorded& r) {
         return RunAdapter(createSource, called, Of({file, NewInt(3)}), r);
       },
       "Argument 2 expected convertible to N7corvane10SourceInfoE found x"},
      {"CreateProject, a number as the folder",
       [&](Recorded& r) {
         // The folder is refused before the name is looked at, so the valid second argument does
         // not matter.
         return RunAdapter(createProject, called, Of({NewUInt(7), NewString("p")}), r);
       },
       "Argument 1 expected convertible to N7tovcore11filesupport3DirE found y"},
      {"a missing parameter, should the framework let one through",
       [&](Recorded& r) { return RunAdapter(renderAudio, called, Of({guid}), r); },
       "Argument 2 expected convertible to N7tovcore7utility4GuidE found v"},
  };
  for (const Case& c : cases) {
    Recorded r;
    auto [wasCalled, raised] = c.run(r);
    EXPECT_FALSE(wasCalled) << c.what;
    EXPECT_TRUE(raised) << c.what;
    // Exactly one: the exception that follows the answer must not lead to a second one through the
    // same responder.
    EXPECT_EQ(r.answers, 1) << c.what;
    EXPECT_EQ(r.code, -10004) << c.what;
    EXPECT_EQ(r.text, c.text) << c.what;
  }
}

TEST(MessageAdapters, GoodParametersReachTheHandlerConverted) {
  bool called = false;
  Guid seen;
  Rational time;
  RenderVideoFn renderVideo = [&](Responder& r, const File& f, const Guid&, const Guid& request, const Rational& t,
                                  const corvane::VideoRenderOptions&) {
    // Set from a comparison of the path, so result.first being true means that the handler ran and
    // also got the right file.
    called = f.GetFullPath() == u"/tmp/a.project";
    seen = request;
    time = t;
    r.SendSimpleOK();
  };
  Recorded r;
  // The two GUIDs are the same apart from their case, and the handler keeps the second, lower-case
  // one. The rational is neither reduced nor has a positive denominator.
  auto result = RunAdapter(renderVideo, called,
                           Of({NewString("/tmp/a.project"), NewString(kGuidText),
                               NewString("0123abcd-4567-89ef-0123-456789abcdef"), Rat(6, -4), NewObject()}),
                           r);
  EXPECT_TRUE(result.first);
  EXPECT_FALSE(result.second);
  // The lower-case text comes back in upper case, so a GUID's text may differ from what the client
  // sent.
  EXPECT_EQ(seen.ToUTF8String(), kGuidText);
  // 6/-4 is divided by 2 and the sign moves to the numerator, giving -3/2.
  EXPECT_EQ(time, Rational(-3, 2));
  EXPECT_EQ(r.result, "{}");

  // No parameters: the responder alone.
  boost::function<void(Responder&)> getOpenProject = [&](Responder& resp) {
    called = true;
    resp.SendResult(Guid());
  };
  Recorded r0;
  EXPECT_TRUE(RunAdapter(getOpenProject, called, Params(), r0).first);
  // The responder does not count as a parameter, so a handler that takes nothing else expects 0.
  EXPECT_EQ(tovmarshal::FunctionRequestHandler<decltype(getOpenProject)>(getOpenProject).NumParams(), 0u);
  // A default Guid is sent as all zeros, inside an object with a value member rather than as a
  // bare string.
  EXPECT_EQ(r0.result, "{\"value\":\"00000000-0000-0000-0000-000000000000\"}");
}

// Contrast with the wrong-kind cases: here the adapter raises without answering, and the answer is
// left to its caller. The loopback test shows what a client then receives.
TEST(MessageAdapters, OtherReaderFailuresAndHandlerFailuresAreNotAnsweredByTheAdapter) {
  bool called = false;
  boost::function<void(Responder&, const File&, const Guid&, const Rational&, const Rational&)> renderXMP =
      [&](Responder&, const File&, const Guid&, const Rational&, const Rational&) { called = true; };
  // An object is the right kind for a rational, but without a scale its denominator is zero, and
  // boost::rational refuses that.
  JSONValuePtr noScale = NewObject();
  AddToObject(*noScale, "value", NewInt(1));
  tovmarshal::FunctionRequestHandler<decltype(renderXMP)> handler(renderXMP);
  Recorded r;
  {
    Responder responder = RecordingResponder(r);
    EXPECT_THROW(handler.HandleRequest(responder, Of({NewString("/a"), NewString(kGuidText), noScale, Rat(1, 1)})),
                 boost::bad_rational);
    // Checked while the responder is still alive, so nothing that might happen at its destruction
    // is counted.
    EXPECT_EQ(r.answers, 0);
  }
  EXPECT_FALSE(called);

  // Calling an empty boost::function throws bad_function_call. The GUID passed below is good, so
  // the failure comes from the call and not from reading the parameter.
  boost::function<void(Responder&, const Guid&)> empty;
  tovmarshal::FunctionRequestHandler<decltype(empty)> emptyHandler(empty);
  Recorded r2;
  Responder responder2 = RecordingResponder(r2);
  EXPECT_THROW(emptyHandler.HandleRequest(responder2, Of({NewString(kGuidText)})), boost::bad_function_call);
  EXPECT_EQ(r2.answers, 0);
}

// A notification has no responder, so the exception is the only sign that its parameters were
// refused. The handler must not run with a value that could not be read.
TEST(MessageAdapters, NotificationsDropUnreadableParametersAndCallWithGoodOnes) {
  std::vector<Guid> seen;
  boost::function<void(const Guid&)> cancel = [&](const Guid& g) { seen.push_back(g); };
  tovmarshal::FunctionNotificationHandler<decltype(cancel)> handler(cancel);
  EXPECT_TRUE(handler.IsNotification());
  EXPECT_FALSE(handler.IsRequest());
  EXPECT_EQ(handler.NumParams(), 1u);
  // A number in place of the GUID, and in the next line no parameter at all; both have to fail
  // before the handler is called.
  EXPECT_ANY_THROW(handler.HandleNotification(nullptr, Of({NewInt(5)})));
  EXPECT_ANY_THROW(handler.HandleNotification(nullptr, Params()));
  EXPECT_TRUE(seen.empty());
  handler.HandleNotification(nullptr, Of({NewString(kGuidText)}));
  // An ASSERT, because the next line indexes the vector. The size of 1 also shows that the two
  // refused calls added nothing.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].ToUTF8String(), kGuidText);
}

TEST(MessageAdapters, AnswerShapes) {
  Recorded a, b, c;
  // The length of 8 covers the NUL and the four characters after it. The answer contains just the
  // part before the NUL.
  RecordingResponder(a).SendResult(std::string("xmp\0tail", 8));
  EXPECT_EQ(a.result, "{\"value\":\"xmp\"}");
  Guid g;
  // The text has 36 characters including the hyphens. Stops the test if it does not parse, since g
  // would then not hold the expected value.
  ASSERT_TRUE(Guid::Parse(kGuidText, 36, &g));
  RecordingResponder(b).SendResult(g);
  EXPECT_EQ(b.result, std::string("{\"value\":\"") + kGuidText + "\"}");
  RecordingResponder(c).SendSimpleOK();
  EXPECT_EQ(c.result, "{}");
}

// The adapters behind a real server: the client sees -10004 for a wrong
// kind or a short array, and -1 for a reader failure the adapter leaves
// unanswered.
TEST(MessageAdapters, OnLoopback) {
  // Declared before the server that gets a pointer to it, so it is still there when the server is
  // taken down.
  tovmarshal::MessageRegistrar registrar;
  // Only its address is used: it identifies the registration, and UnRegister below has to be given
  // the same one.
  int owner = 0;
  boost::function<void(Responder&, const File&, const Guid&, const Rational&, const Rational&)> renderXMP =
      [](Responder& r, const File&, const Guid&, const Rational& a, const Rational&) {
        // Answers with the first rational as the handler received it, so the client can see the
        // converted value and not just that the call succeeded.
        r.SendResult(std::string(std::to_string(a.numerator()) + "/" + std::to_string(a.denominator())));
      };
  tovmarshal::RegisterRequest("com.quenra.corvane.RenderXMP", renderXMP, &owner, registrar);
  // The server is started on port 0, and the client asks it for the real port, so the test does
  // not depend on a fixed port being free.
  auto transport = tovtransport::SocketTransport::Create(2);
  auto server = transport->ServerStart(0, true);
  auto rpc = boost::make_shared<tovmarshal::RPCServer>(server, u"ServerUnknown", &registrar);
  auto client = tovmarshal::RPCClient::Connect(server->GetAddress(), server->GetPort());

  // Sends one request and waits for its answer as text: the JSON of a result, or the code and
  // message of an error.
  auto call = [&](std::initializer_list<JSONValuePtr> values) {
    JSONValuePtr params = NewArray();
    for (const auto& v : values) AppendToArray(*params, v);
    // Shared with both callbacks, so an answer that arrives after the wait has timed out still has
    // a live promise to write to.
    auto promise = std::make_shared<std::promise<std::string>>();
    client->SendRequest(
        BuildCall("com.quenra.corvane.RenderXMP", params),
        [promise](const JSONValuePtr& r, int64_t) { promise->set_value(WriteJSONText(*r)); },
        [promise](int code, const std::u16string& text, int64_t) {
          promise->set_value(std::to_string(code) + " " + tovcore::UTF16to8(text));
        },
        0);
    auto f = promise->get_future();
    return f.wait_for(std::chrono::seconds(30)) == std::future_status::ready ? f.get() : std::string("<none>");
  };
  JSONValuePtr noScale = NewObject();
  AddToObject(*noScale, "value", NewInt(1));
  const JSONValuePtr file = NewString("/a"), guid = NewString(kGuidText);
  // 10/4 arrives as 5/2, already reduced when the handler gets it.
  EXPECT_EQ(call({file, guid, Rat(10, 4), Rat(0, 1)}), "{\"value\":\"5/2\"}");
  EXPECT_EQ(call({file, guid, NewString("soon"), Rat(0, 1)}),
            std::string("-10004 Argument 3 expected convertible to N5boost8rationalIxEE found ") + kUTF8);
  // The number of parameters is checked before the adapter reads them, hence this text and not the
  // "found v" one. The first absent argument is the third.
  EXPECT_EQ(call({file, guid}), "-10004 Argument 3 missing: 4 expected, 2 found");
  // The exception that the adapter lets through is turned into -1 with the exception's own
  // message.
  EXPECT_EQ(call({file, guid, noScale, Rat(0, 1)}), "-1 bad rational: zero denominator");

  // The client goes first, then the RPC layer, then the server. The handler is unregistered last,
  // when no request can reach it any more.
  client.reset();
  rpc.reset();
  server.reset();
  registrar.UnRegister("com.quenra.corvane.RenderXMP", &owner);
}

TEST(MessageAdapters, FloatsBeyondTheFloatRangeAreInvalidArgumentsAndTheRangeItselfRoundTrips) {
  // The edges of the float range read back exactly.
  corvane::SourceInfo edges;
  // The largest float, its negative and the smallest denormal. They survive only if the JSON text
  // keeps enough digits, and the reader must not take the largest one for an overflow.
  edges.mAlphaMatteColorR = std::numeric_limits<float>::max();
  edges.mAlphaMatteColorG = -std::numeric_limits<float>::max();
  edges.mAlphaMatteColorB = std::numeric_limits<float>::denorm_min();
  const std::string text = WriteJSONText(*JSONConvert<corvane::SourceInfo>::ToJSON(edges));
  // Compares the whole record, so the fields left at their defaults have to round-trip too.
  EXPECT_TRUE(JSONConvert<corvane::SourceInfo>::FromJSON(*ReadJSONText(text)) == edges) << text;

  // Beyond them there is no float: refused as a value of the wrong kind,
  // which a request answers -10004 without calling its handler.
  bool called = false;
  boost::function<void(Responder&, const File&, const corvane::SourceInfo&)> createSource =
      [&](Responder&, const File&, const corvane::SourceInfo&) { called = true; };
  struct Row {
    const char* what;
    const char* record;
  } rows[] = {
      {"above the range", "{\"alphamattecolorr\":1e39}"},
      {"below the range", "{\"alphamattecolorg\":-3.5e38}"},
      {"a colour capsule default",
       "{\"capsuleparams\":{\"capParams\":[{\"capPropType\":3,\"capPropDefault\":[0.5,1e39,0,1]}]}}"},
  };
  // The largest float is about 3.4e38, so 1e39 and -3.5e38 are both just outside. The last row
  // hides the bad number inside a list of a nested record, and it has to make the whole argument
  // fail as well.
  for (const Row& row : rows) {
    Recorded recorded;
    const auto outcome = RunAdapter(createSource, called, Of({NewString("/a"), ReadJSONText(row.record)}), recorded);
    EXPECT_FALSE(outcome.first) << row.what;
    EXPECT_TRUE(outcome.second) << row.what;
    EXPECT_EQ(recorded.code, -10004) << row.what;
    // The text names the argument and its type, an object, for all three rows. It does not say
    // which field held the number.
    EXPECT_EQ(recorded.text,
              "Argument 2 expected convertible to N7corvane10SourceInfoE found "
              "N7tovcore7utility19SmallBlockAllocator3mapISbIhSt11char_traitsIhENS1_12STLAllocatorIhEEEN5boost10shared_"
              "ptrINS8_3anyEEESt4lessIS7_EEE")
        << row.what;
  }
}
