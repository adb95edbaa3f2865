// The media link through the media server program: sources and renderers
// that forward to it, and the one connection a file server keeps, started
// again on the next open after the program has gone.
#include <set>

#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>

#include "corvane/HelperProcess.h"
#include "corvane/LinkState.h"
#include "corvane/MediaServerProtocol.h"
#include "corvane/MediaSource.h"
#include "corvane/ProcessCoordination.h"
#include "tovcore/Serialization.h"
#include "tovcore/Trace.h"
#include "tovcore/UTF.h"
#include "tovmediatypes/VideoFrameHeader.h"
#include "tovmarshal/Responder.h"

namespace corvane {
namespace {

namespace ser = tovcore::serialization;
namespace proto = mediaserverprotocol;
using tovcore::utility::Guid;

// How long a start may take before the open fails.
constexpr int kStartTimeoutMs = 10000;

// The answer of one call: a result, or a null result with the code and text.
using CallDone = boost::function<void(const ser::JSONValuePtr& value, int code, const std::u16string& text)>;

// The connection to one running media server. Calls answer on a link thread.
class Connection : public boost::enable_shared_from_this<Connection> {
 public:
  explicit Connection(const HelperProcessPtr& helper) : mHelper(helper) {}

  bool IsConnected() const { return mHelper->IsConnected(); }

  // `done` runs on link thread `thread` (the next in turn when negative)
  // with the "value" of the answer.
  void Call(const char* name, const ser::JSONValuePtr& params, int thread, const CallDone& done) {
    if (!IsConnected()) throw LinkError("the media server has gone");
    mHelper->GetClient()->SendRequest(
        ser::BuildCall(name, params),
        [done, thread](const ser::JSONValuePtr& result, int64_t) {
          ser::JSONValuePtr value;
          try {
            value = ser::GetVariantInObject(ser::AsObject(ser::Deref(result)), "value");
          } catch (const std::exception&) {
          }
          detail::PostOnLinkThread(thread, [done, value] {
            if (value)
              done(value, 0, std::u16string());
            else
              done(value, tovmarshal::kErrorInvalidArgument, u"an answer without a value");
          });
        },
        [done, thread](int code, const std::u16string& text, int64_t) {
          detail::PostOnLinkThread(thread, [done, code, text] { done(ser::JSONValuePtr(), code, text); });
        },
        0);
  }

  void Notify(const char* name, const ser::JSONValuePtr& params) {
    if (IsConnected()) mHelper->GetClient()->SendNotification(ser::BuildCall(name, params));
  }

 private:
  HelperProcessPtr mHelper;
};
using ConnectionPtr = boost::shared_ptr<Connection>;

ser::JSONValuePtr Params(std::initializer_list<ser::JSONValuePtr> values) {
  ser::JSONValuePtr array = ser::NewArray();
  for (const auto& v : values) ser::AppendToArray(*array, v);
  return array;
}

int64_t ReadId(const ser::JSONValuePtr& value) { return int64_t(ser::AsIntegerBits(ser::Deref(value))); }

// The status a failed render reports: the server's own code, or 1 for a
// failure of the link (a lost connection, an unreadable answer).
int32_t RenderStatus(int code) { return code > 0 ? code : 1; }

// Renders of one renderer: the requests in flight and those cancelled.
class RenderRequests {
 public:
  void Begin(const Guid& g) {
    std::lock_guard<std::mutex> lock(mMutex);
    mInFlight.insert(g);
  }
  void Cancel(const Guid& g) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mInFlight.count(g)) mCancelled.insert(g);
  }
  // Ends the request; true when its answer is still wanted.
  bool End(const Guid& g) {
    std::lock_guard<std::mutex> lock(mMutex);
    mInFlight.erase(g);
    return mCancelled.erase(g) == 0;
  }

 private:
  std::mutex mMutex;
  std::set<Guid> mInFlight, mCancelled;
};

// Sends one render and hands its block (opened from shared memory) or its
// failure to `done`. `check` looks at an opened block; false refuses it.
// A renderer with a `receiver` keeps the objects of reusable answers and
// gives them back with its next render.
void SendRender(const ConnectionPtr& connection, int64_t renderer, const Guid& request, const RationalTime& time,
                const RenderDone& done, const boost::shared_ptr<RenderRequests>& requests,
                const std::shared_ptr<processcoordination::BinaryDataReceiver>& receiver,
                bool (*check)(processcoordination::BinaryReference&)) {
  requests->Begin(request);
  std::vector<Guid> returned;
  if (receiver) returned = receiver->TakeReturned();
  try {
    connection->Call(
        proto::kRender,
        Params({ser::NewInt(renderer), ser::JSONConvert<Guid>::ToJSON(request),
                ser::JSONConvert<RationalTime>::ToJSON(time), proto::ReturnedObjectsToJSON(returned)}),
        -1,
        [done, request, requests, receiver, check](const ser::JSONValuePtr& value, int code, const std::u16string&) {
          processcoordination::BinaryReferencePtr block;
          int32_t status = 0;
          if (value) {
            try {
              const proto::RenderAnswer answer = proto::RenderAnswerFromJSON(*value);
              std::string why;
              int32_t error = 0;
              block = receiver ? receiver->Open(answer.object, answer.size, answer.reusable, &error, &why)
                               : processcoordination::OpenPublishedBinaryData(answer.object, answer.size, &error, &why);
              if (!block) TOV_TRACE("corvane", 2, "render block refused: " << why);
              if (block && !check(*block)) block.reset();
              status = block ? 0 : (error ? error : 1);
            } catch (const std::exception& e) {
              TOV_TRACE("corvane", 2, "unreadable render answer: " << e.what());
              status = 1;
            }
          } else {
            status = RenderStatus(code);
            // A server that went mid-render may have left the block it was writing.
            processcoordination::UnlinkBinaryData(request);
          }
          if (requests->End(request)) done(request, block, status);
        });
  } catch (...) {
    requests->End(request);
    throw;
  }
}

bool CheckFrameBlock(processcoordination::BinaryReference& block) {
  if (block.Size() < tovmediatypes::VideoFrameHeader::kSize) return false;
  const auto* h = static_cast<const tovmediatypes::VideoFrameHeader*>(block.MapIntoCurrentProcess());
  return h->headerSize == tovmediatypes::VideoFrameHeader::kSize && h->totalSize <= block.Size();
}
bool CheckAudioBlock(processcoordination::BinaryReference&) { return true; }

class ServerVideoRenderer : public VideoRenderer {
 public:
  ServerVideoRenderer(const VideoRenderOptions& options, const ConnectionPtr& connection, int64_t id)
      : VideoRenderer(options), mConnection(connection), mID(id) {}
  ~ServerVideoRenderer() override { mConnection->Notify(proto::kReleaseRenderer, Params({ser::NewInt(mID)})); }
  void RenderVideo(const RenderDone& done, const Guid& request, const RationalTime& time) override {
    SendRender(mConnection, mID, request, time, done, mRequests, mReceiver, &CheckFrameBlock);
  }
  void CancelVideoRender(const Guid& request) override {
    mRequests->Cancel(request);
    mConnection->Notify(proto::kCancel, Params({ser::NewInt(mID), ser::JSONConvert<Guid>::ToJSON(request)}));
  }

 private:
  ConnectionPtr mConnection;
  int64_t mID;
  boost::shared_ptr<RenderRequests> mRequests = boost::make_shared<RenderRequests>();
  // The frame objects this renderer keeps to receive frames in again.
  std::shared_ptr<processcoordination::BinaryDataReceiver> mReceiver =
      std::make_shared<processcoordination::BinaryDataReceiver>();
};

class ServerAudioRenderer : public AudioRenderer {
 public:
  ServerAudioRenderer(const AudioRenderOptions& options, const RationalTime& start, uint32_t requestSize,
                      const ConnectionPtr& connection, int64_t id)
      : AudioRenderer(options, start, requestSize), mConnection(connection), mID(id) {}
  ~ServerAudioRenderer() override { mConnection->Notify(proto::kReleaseRenderer, Params({ser::NewInt(mID)})); }
  void RenderAudioAtTime(const RenderDone& done, const Guid& request, const RationalTime& time) override {
    SendRender(mConnection, mID, request, time, done, mRequests, nullptr, &CheckAudioBlock);
  }
  void CancelAudioRender(const Guid& request) override {
    mRequests->Cancel(request);
    mConnection->Notify(proto::kCancel, Params({ser::NewInt(mID), ser::JSONConvert<Guid>::ToJSON(request)}));
  }

 private:
  ConnectionPtr mConnection;
  int64_t mID;
  boost::shared_ptr<RenderRequests> mRequests = boost::make_shared<RenderRequests>();
};

class ServerSource : public Source {
 public:
  ServerSource(const SourceInfo& info, const ConnectionPtr& connection, int64_t id)
      : Source(info), mConnection(connection), mID(id) {}
  ~ServerSource() override { mConnection->Notify(proto::kCloseSource, Params({ser::NewInt(mID)})); }

  void GetVideoRenderer(const VideoRendererCallback& callback, const VideoRenderOptions& options) override {
    if (!HasVideo())
      return detail::PostOnLinkThread(-1, [callback] { callback(kConnectionStatus_Offline, VideoRendererPtr()); });
    ConnectionPtr connection = mConnection;
    mConnection->Call(proto::kCreateVideoRenderer, Params({ser::NewInt(mID), proto::VideoOptionsToJSON(options)}), -1,
                      [callback, options, connection](const ser::JSONValuePtr& value, int, const std::u16string&) {
                        VideoRendererPtr renderer;
                        try {
                          if (value) renderer.reset(new ServerVideoRenderer(options, connection, ReadId(value)));
                        } catch (const std::exception&) {
                        }
                        callback(renderer ? kConnectionStatus_OK : kConnectionStatus_Offline, renderer);
                      });
  }

  void GetAudioRenderer(const AudioRendererCallback& callback, const AudioRenderOptions& options,
                        const RationalTime& start, uint32_t requestSize) override {
    // The rate and layout the block is made for; refused here when unusable.
    const uint32_t rate = SampleRateHz(options.GetSampleRate());
    const uint32_t channels = uint32_t(options.GetAudioChannelLayout().size());
    const bool usable = HasAudio() && rate >= 1000 && rate <= 768000 && channels > 0 &&
                        channels <= proto::kMaxChannels && requestSize > 0 &&
                        uint64_t(requestSize) * channels * 4 <= processcoordination::kMaxBinaryDataBytes;
    if (!usable)
      return detail::PostOnLinkThread(-1, [callback] { callback(kConnectionStatus_Offline, AudioRendererPtr()); });
    ser::JSONValuePtr layout = ser::NewArray();
    for (auto c : options.GetAudioChannelLayout()) ser::AppendToArray(*layout, ser::NewUInt(c));
    ConnectionPtr connection = mConnection;
    mConnection->Call(
        proto::kCreateAudioRenderer,
        Params({ser::NewInt(mID), ser::NewUInt(rate), layout, ser::JSONConvert<RationalTime>::ToJSON(start),
                ser::NewUInt(requestSize)}),
        -1,
        [callback, options, start, requestSize, connection](const ser::JSONValuePtr& value, int,
                                                            const std::u16string&) {
          AudioRendererPtr renderer;
          try {
            if (value) renderer.reset(new ServerAudioRenderer(options, start, requestSize, connection, ReadId(value)));
          } catch (const std::exception&) {
          }
          callback(renderer ? kConnectionStatus_OK : kConnectionStatus_Offline, renderer);
        });
  }

  void RenderXMP(const RationalTime& start, const RationalTime& end, const XMPCallback& callback) override {
    mConnection->Call(proto::kRenderXMP,
                      Params({ser::NewInt(mID), ser::JSONConvert<RationalTime>::ToJSON(start),
                              ser::JSONConvert<RationalTime>::ToJSON(end)}),
                      -1, [callback](const ser::JSONValuePtr& value, int, const std::u16string&) {
                        std::string text;
                        bool ok = false;
                        try {
                          if (value) {
                            text = ser::AsString(*value);
                            ok = text.size() <= proto::kMaxTextBytes;
                          }
                        } catch (const std::exception&) {
                        }
                        callback(ok ? kConnectionStatus_OK : kConnectionStatus_Offline, ok ? text : std::string());
                      });
  }

 private:
  ConnectionPtr mConnection;
  int64_t mID;
};

class MediaServerOpener : public detail::SourceOpener, public boost::enable_shared_from_this<MediaServerOpener> {
 public:
  void OpenFile(const OpenFileCallback& callback, const tovcore::filesupport::File& file) override {
    {
      std::lock_guard<std::mutex> lock(detail::StateMutex());
      ++detail::CountersLocked().openRequests;
    }
    boost::shared_ptr<MediaServerOpener> self = shared_from_this();
    const std::u16string path = file.GetFullPath();
    // Starting the program waits for it: never on the caller's thread.
    StartThread()->Post([self, callback, path] { self->Open(callback, path); });
  }

 private:
  static tovcore::threads::AsyncThreadedExecutorPtr StartThread() {
    static auto* thread = new tovcore::threads::AsyncThreadedExecutorPtr(
        tovcore::threads::CreateAsyncThreadedExecutor("Corvane media server", 1, 3));
    return *thread;
  }

  static void Offline(const OpenFileCallback& callback, int32_t code, const std::u16string& message) {
    detail::PostOnLinkThread(
        0, [callback, code, message] { callback(kConnectionStatus_Offline, SourcePtr(), u"", code, message); });
  }

  // A running server: the one kept, or a new one when there is none or it
  // has gone. Start thread only.
  ConnectionPtr EnsureConnection(std::u16string& why) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mConnection && mConnection->IsConnected()) return mConnection;
    mConnection.reset();
    std::string program;
    {
      std::lock_guard<std::mutex> state(detail::StateMutex());
      program = detail::ScriptLocked().mediaServerProgram;
    }
    try {
      mConnection = boost::make_shared<Connection>(HelperProcess::Start(program, proto::kHello, kStartTimeoutMs));
    } catch (const std::exception& e) {
      TOV_TRACE("corvane", 1, "media server not available: " << e.what());
      why = tovcore::UTF8to16(std::string("the media server is not available: ") + e.what());
    }
    return mConnection;
  }

  void Open(const OpenFileCallback& callback, const std::u16string& path) {
    std::u16string why;
    ConnectionPtr connection = EnsureConnection(why);
    if (!connection) return Offline(callback, kOpenCode_Unavailable, why);
    try {
      connection->Call(proto::kOpenSource, Params({ser::JSONConvert<std::u16string>::ToJSON(path)}), 0,
                       [callback, connection](const ser::JSONValuePtr& value, int code, const std::u16string& text) {
                         if (!value) {
                           const bool lost = code == tovmarshal::kErrorConnectionClosed || !connection->IsConnected();
                           return callback(kConnectionStatus_Offline, SourcePtr(), u"",
                                           lost ? kOpenCode_Unavailable : (code > 0 ? code : kOpenCode_Failed),
                                           lost ? u"the media server stopped" : text);
                         }
                         SourcePtr source;
                         std::u16string why;
                         try {
                           const ser::JSONObject& o = ser::AsObject(*value);
                           const int64_t id = ser::ExtractPropertyFromObject<int64_t>(o, "source");
                           ser::JSONValuePtr description = ser::GetVariantInObject(o, "description");
                           if (!description) throw ser::JSONReadError("description: missing");
                           source.reset(new ServerSource(proto::DescriptionFromJSON(*description), connection, id));
                         } catch (const std::exception& e) {
                           why = tovcore::UTF8to16(std::string("unreadable description: ") + e.what());
                         }
                         if (!source)
                           return callback(kConnectionStatus_Offline, SourcePtr(), u"", kOpenCode_Failed, why);
                         callback(kConnectionStatus_OK, source, u"", 0, u"");
                       });
    } catch (const std::exception& e) {
      Offline(callback, kOpenCode_Unavailable, tovcore::UTF8to16(e.what()));
    }
  }

  std::mutex mMutex;
  ConnectionPtr mConnection;
};

}  // namespace

namespace detail {
boost::shared_ptr<SourceOpener> MakeMediaServerOpener() {
  return boost::shared_ptr<SourceOpener>(new MediaServerOpener);
}
}  // namespace detail
}  // namespace corvane
