// The media link through the media server program: sources and renderers
// that forward to it, and the one connection a file server keeps. When the
// program has gone, the next call that needs it starts it again and opens
// there what was open (sources by their path, then their renderers), and a
// render whose answer was lost with it is sent again.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <set>
#include <thread>

#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>

#include "corvane/HelperProcess.h"
#include "corvane/LinkState.h"
#include "corvane/MediaServerProtocol.h"
#include "corvane/MediaSource.h"
#include "corvane/ProcessCoordination.h"
#include "tovcore/Clock.h"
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

// The thread that starts media servers and binds what was open on a lost
// one to the next: starting a program waits for it, never on a caller's
// thread. One thread, so one recovery runs at a time.
tovcore::threads::AsyncThreadedExecutorPtr StartThread() {
  static auto* thread = new tovcore::threads::AsyncThreadedExecutorPtr(
      tovcore::threads::CreateAsyncThreadedExecutor("Corvane media server", 1, 3));
  return *thread;
}

// Calls and waits for the answer's value; false with the reason when none
// came. Start thread only: answers arrive on the link threads.
bool CallAndWait(const ConnectionPtr& connection, const char* name, const ser::JSONValuePtr& params,
                 ser::JSONValuePtr& value, std::u16string& why) {
  struct Answer {
    std::mutex mutex;
    std::condition_variable done;
    bool answered = false;
    ser::JSONValuePtr value;
    std::u16string text;
  };
  const auto answer = std::make_shared<Answer>();
  try {
    connection->Call(name, params, -1, [answer](const ser::JSONValuePtr& v, int, const std::u16string& text) {
      std::lock_guard<std::mutex> lock(answer->mutex);
      answer->answered = true;
      answer->value = v;
      answer->text = text;
      answer->done.notify_all();
    });
  } catch (const std::exception& e) {
    why = tovcore::UTF8to16(e.what());
    return false;
  }
  std::unique_lock<std::mutex> lock(answer->mutex);
  if (!answer->done.wait_for(lock, tovcore::clock::ScaledDelay(kStartTimeoutMs), [&] { return answer->answered; })) {
    why = u"the media server did not answer";
    return false;
  }
  value = answer->value;
  why = answer->text;
  return bool(value);
}

// Removes the blocks a media server that has exited left in shared memory:
// those it was writing, published without an answer reaching the engine,
// or kept for the engine's next frames. Blocks whose answers did reach the
// engine are opened first: the connection is seen closed once every answer
// it brought has been handed to the link threads, and the removal waits on
// each link thread in turn for those answers to be handled.
void RemoveBlocksOfAnExitedServer(const proto::BlockTag& tag, const boost::weak_ptr<tovmarshal::RPCClient>& client) {
  const auto deadline = std::chrono::steady_clock::now() + tovcore::clock::ScaledDelay(kStartTimeoutMs);
  for (;;) {
    const tovmarshal::RPCClientPtr c = client.lock();
    if (!c || !c->IsConnected() || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto remove = [tag] {
    const size_t removed = proto::RemoveTaggedBlocks(tag);
    if (removed) TOV_TRACE("corvane", 2, "removed " << removed << " blocks of a media server that has gone");
  };
  // Link thread 0, then 1, ...: each runs what was posted to it before.
  struct Hop {
    static void From(int index, const boost::function<void()>& last) {
      if (index >= kLinkThreadCount) return last();
      detail::PostOnLinkThread(index, [index, last] { From(index + 1, last); });
    }
  };
  Hop::From(0, remove);
}

// Where an object of the media server lives: the connection to the server
// that made it and the id it gave there.
struct Binding {
  ConnectionPtr connection;
  int64_t id = 0;
};

// A source or renderer of the media server that can be made again on the
// next server when its own has gone. Any thread: mMutex guards the binding.
class Bound {
 public:
  virtual ~Bound() = default;
  Binding Current() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mBinding;
  }
  // Start thread only: makes the object again on a running server unless it
  // is already bound to one other than `lost`; false with the reason when
  // no server can be had or it refuses.
  virtual bool Rebind(const ConnectionPtr& lost, std::u16string& why) = 0;

 protected:
  explicit Bound(const Binding& binding) : mBinding(binding) {}
  // The current binding when it is a live one other than `lost`.
  bool UsableLocked(const ConnectionPtr& lost) const {
    return mBinding.connection && mBinding.connection != lost && mBinding.connection->IsConnected();
  }
  void Set(const Binding& binding) {
    Binding old;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      old = mBinding;
      mBinding = binding;
    }
  }
  mutable std::mutex mMutex;
  Binding mBinding;
};
using BoundPtr = boost::shared_ptr<Bound>;

// Calls `name` on the server `object` lives on, with the parameters made
// from its id there. When that server has gone (before the call or before
// its answer), the object is made again on a new server (the start thread
// starts one) and the call is made once more, so a media server that dies
// mid-export costs a pause, not the frames in flight. When that fails too,
// `done` hears the lost connection.
void CallBound(const BoundPtr& object, const char* name, const boost::function<ser::JSONValuePtr(int64_t)>& params,
               const CallDone& done, int retries = 1) {
  const Binding binding = object->Current();
  const auto again = [object, name, params, done, retries](const ConnectionPtr& lost) {
    StartThread()->Post([object, name, params, done, retries, lost] {
      std::u16string why;
      if (!object->Rebind(lost, why)) {
        TOV_TRACE("corvane", 1, "the media server's objects could not be made again: " << tovcore::UTF16to8(why));
        return detail::PostOnLinkThread(-1, [done, why] {
          done(ser::JSONValuePtr(), tovmarshal::kErrorConnectionClosed, u"the media server stopped: " + why);
        });
      }
      CallBound(object, name, params, done, retries - 1);
    });
  };
  const bool live = binding.connection && binding.connection->IsConnected();
  if (!live && retries > 0) return again(binding.connection);
  if (!live)
    return detail::PostOnLinkThread(
        -1, [done] { done(ser::JSONValuePtr(), tovmarshal::kErrorConnectionClosed, u"the media server stopped"); });
  const ConnectionPtr connection = binding.connection;
  try {
    connection->Call(
        name, params(binding.id), -1,
        [connection, done, again, retries](const ser::JSONValuePtr& value, int code, const std::u16string& text) {
          const bool lost = !value && (code == tovmarshal::kErrorConnectionClosed || !connection->IsConnected());
          if (lost && retries > 0) return again(connection);
          done(value, code, text);
        });
  } catch (const LinkError&) {
    if (retries > 0) return again(connection);
    throw;
  }
}

bool CheckFrameBlock(processcoordination::BinaryReference& block) {
  if (block.Size() < tovmediatypes::VideoFrameHeader::kSize) return false;
  const auto* h = static_cast<const tovmediatypes::VideoFrameHeader*>(block.MapIntoCurrentProcess());
  return h->headerSize == tovmediatypes::VideoFrameHeader::kSize && h->totalSize <= block.Size();
}
bool CheckAudioBlock(processcoordination::BinaryReference&) { return true; }

// Starts media servers: the one kept, or a new one. Implemented by the opener.
class ServerStarter {
 public:
  virtual ~ServerStarter() = default;
  // A running server other than `lost`, started when there is none. Start thread only.
  virtual ConnectionPtr EnsureConnection(std::u16string& why, const ConnectionPtr& lost) = 0;
};

// A source of the media server: opened again by its path on the next
// server when its own has gone.
class ServerSourceObject : public Bound {
 public:
  ServerSourceObject(const Binding& binding, const boost::shared_ptr<ServerStarter>& starter,
                     const std::u16string& path)
      : Bound(binding), mStarter(starter), mPath(path) {}
  ~ServerSourceObject() override {
    const Binding b = Current();
    if (b.connection) b.connection->Notify(proto::kCloseSource, Params({ser::NewInt(b.id)}));
  }
  bool Rebind(const ConnectionPtr& lost, std::u16string& why) override {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (UsableLocked(lost)) return true;
    }
    const ConnectionPtr connection = mStarter->EnsureConnection(why, lost);
    if (!connection) return false;
    ser::JSONValuePtr value;
    if (!CallAndWait(connection, proto::kOpenSource, Params({ser::JSONConvert<std::u16string>::ToJSON(mPath)}), value,
                     why))
      return false;
    try {
      Set(Binding{connection, ser::ExtractPropertyFromObject<int64_t>(ser::AsObject(*value), "source")});
    } catch (const std::exception& e) {
      why = tovcore::UTF8to16(std::string("unreadable answer: ") + e.what());
      return false;
    }
    TOV_TRACE("corvane", 2, "source " << tovcore::UTF16to8(mPath) << " opened again on a new media server");
    return true;
  }

 private:
  const boost::shared_ptr<ServerStarter> mStarter;
  const std::u16string mPath;
};

// A renderer of a server source; made again on the next server with the
// same parameters. A renderer with a receiver keeps the objects of reusable
// answers and gives them back with its next render.
class ServerRenderer : public Bound, public boost::enable_shared_from_this<ServerRenderer> {
 public:
  ServerRenderer(const boost::shared_ptr<ServerSourceObject>& source, const Binding& binding, const char* create,
                 const boost::function<ser::JSONValuePtr(int64_t)>& createParams, bool receives,
                 bool (*check)(processcoordination::BinaryReference&))
      : Bound(binding),
        mSource(source),
        mCreate(create),
        mCreateParams(createParams),
        mReceives(receives),
        mCheck(check) {
    if (receives) mReceiver = std::make_shared<processcoordination::BinaryDataReceiver>();
  }
  ~ServerRenderer() override {
    const Binding b = Current();
    if (b.connection) b.connection->Notify(proto::kReleaseRenderer, Params({ser::NewInt(b.id)}));
  }
  bool Rebind(const ConnectionPtr& lost, std::u16string& why) override;

  // Sends one render and hands its block (opened from shared memory) or its
  // failure to `done`.
  void Render(const RenderDone& done, const Guid& request, const RationalTime& time) {
    mRequests->Begin(request);
    const boost::shared_ptr<ServerRenderer> self = shared_from_this();
    const boost::shared_ptr<RenderRequests> requests = mRequests;
    try {
      CallBound(
          self, proto::kRender,
          [self, request, time](int64_t id) {
            // Sent again to a new server, the block the one that went was
            // writing is removed once that server has exited.
            std::vector<Guid> returned;
            if (const auto receiver = self->Receiver()) returned = receiver->TakeReturned();
            return Params({ser::NewInt(id), ser::JSONConvert<Guid>::ToJSON(request),
                           ser::JSONConvert<RationalTime>::ToJSON(time), proto::ReturnedObjectsToJSON(returned)});
          },
          [self, done, request, requests](const ser::JSONValuePtr& value, int code, const std::u16string&) {
            processcoordination::BinaryReferencePtr block;
            int32_t status = 0;
            if (value) {
              try {
                const proto::RenderAnswer answer = proto::RenderAnswerFromJSON(*value);
                std::string why;
                int32_t error = 0;
                const auto receiver = self->Receiver();
                block = receiver
                            ? receiver->Open(answer.object, answer.size, answer.reusable, &error, &why)
                            : processcoordination::OpenPublishedBinaryData(answer.object, answer.size, &error, &why);
                if (!block) TOV_TRACE("corvane", 2, "render block refused: " << why);
                if (block && !self->mCheck(*block)) block.reset();
                status = block ? 0 : (error ? error : 1);
              } catch (const std::exception& e) {
                TOV_TRACE("corvane", 2, "unreadable render answer: " << e.what());
                status = 1;
              }
            } else {
              status = RenderStatus(code);
            }
            if (requests->End(request)) done(request, block, status);
          });
    } catch (...) {
      mRequests->End(request);
      throw;
    }
  }
  void Cancel(const Guid& request) {
    mRequests->Cancel(request);
    const Binding b = Current();
    if (b.connection)
      b.connection->Notify(proto::kCancel, Params({ser::NewInt(b.id), ser::JSONConvert<Guid>::ToJSON(request)}));
  }

 private:
  std::shared_ptr<processcoordination::BinaryDataReceiver> Receiver() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mReceiver;
  }

  const boost::shared_ptr<ServerSourceObject> mSource;
  const char* const mCreate;
  const boost::function<ser::JSONValuePtr(int64_t)> mCreateParams;  // from the source's id
  const bool mReceives;
  bool (*const mCheck)(processcoordination::BinaryReference&);
  const boost::shared_ptr<RenderRequests> mRequests = boost::make_shared<RenderRequests>();
  // The frame objects this renderer keeps to receive frames in again; under
  // mMutex, a new one with each server.
  std::shared_ptr<processcoordination::BinaryDataReceiver> mReceiver;
};
using ServerRendererPtr = boost::shared_ptr<ServerRenderer>;

class ServerVideoRenderer : public VideoRenderer {
 public:
  ServerVideoRenderer(const VideoRenderOptions& options, const ServerRendererPtr& renderer)
      : VideoRenderer(options), mRenderer(renderer) {}
  void RenderVideo(const RenderDone& done, const Guid& request, const RationalTime& time) override {
    mRenderer->Render(done, request, time);
  }
  void CancelVideoRender(const Guid& request) override { mRenderer->Cancel(request); }

 private:
  ServerRendererPtr mRenderer;
};

class ServerAudioRenderer : public AudioRenderer {
 public:
  ServerAudioRenderer(const AudioRenderOptions& options, const RationalTime& start, uint32_t requestSize,
                      const ServerRendererPtr& renderer)
      : AudioRenderer(options, start, requestSize), mRenderer(renderer) {}
  void RenderAudioAtTime(const RenderDone& done, const Guid& request, const RationalTime& time) override {
    mRenderer->Render(done, request, time);
  }
  void CancelAudioRender(const Guid& request) override { mRenderer->Cancel(request); }

 private:
  ServerRendererPtr mRenderer;
};

class ServerSource : public Source {
 public:
  ServerSource(const SourceInfo& info, const boost::shared_ptr<ServerSourceObject>& object)
      : Source(info), mObject(object) {}

  void GetVideoRenderer(const VideoRendererCallback& callback, const VideoRenderOptions& options) override {
    if (!HasVideo())
      return detail::PostOnLinkThread(-1, [callback] { callback(kConnectionStatus_Offline, VideoRendererPtr()); });
    const boost::shared_ptr<ServerSourceObject> object = mObject;
    const auto params = [options](int64_t id) { return Params({ser::NewInt(id), proto::VideoOptionsToJSON(options)}); };
    CallBound(object, proto::kCreateVideoRenderer, params,
              [callback, options, object, params](const ser::JSONValuePtr& value, int, const std::u16string&) {
                VideoRendererPtr renderer;
                try {
                  if (value) {
                    const ServerRendererPtr r(
                        new ServerRenderer(object, Binding{object->Current().connection, ReadId(value)},
                                           proto::kCreateVideoRenderer, params, true, &CheckFrameBlock));
                    renderer.reset(new ServerVideoRenderer(options, r));
                  }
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
    std::vector<uint32_t> layout;
    for (auto c : options.GetAudioChannelLayout()) layout.push_back(uint32_t(c));
    const auto params = [rate, layout, start, requestSize](int64_t id) {
      ser::JSONValuePtr list = ser::NewArray();
      for (uint32_t c : layout) ser::AppendToArray(*list, ser::NewUInt(c));
      return Params({ser::NewInt(id), ser::NewUInt(rate), list, ser::JSONConvert<RationalTime>::ToJSON(start),
                     ser::NewUInt(requestSize)});
    };
    const boost::shared_ptr<ServerSourceObject> object = mObject;
    CallBound(object, proto::kCreateAudioRenderer, params,
              [callback, options, start, requestSize, object, params](const ser::JSONValuePtr& value, int,
                                                                      const std::u16string&) {
                AudioRendererPtr renderer;
                try {
                  if (value) {
                    const ServerRendererPtr r(
                        new ServerRenderer(object, Binding{object->Current().connection, ReadId(value)},
                                           proto::kCreateAudioRenderer, params, false, &CheckAudioBlock));
                    renderer.reset(new ServerAudioRenderer(options, start, requestSize, r));
                  }
                } catch (const std::exception&) {
                }
                callback(renderer ? kConnectionStatus_OK : kConnectionStatus_Offline, renderer);
              });
  }

  void RenderXMP(const RationalTime& start, const RationalTime& end, const XMPCallback& callback) override {
    CallBound(
        mObject, proto::kRenderXMP,
        [start, end](int64_t id) {
          return Params({ser::NewInt(id), ser::JSONConvert<RationalTime>::ToJSON(start),
                         ser::JSONConvert<RationalTime>::ToJSON(end)});
        },
        [callback](const ser::JSONValuePtr& value, int, const std::u16string&) {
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
  boost::shared_ptr<ServerSourceObject> mObject;
};

bool ServerRenderer::Rebind(const ConnectionPtr& lost, std::u16string& why) {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (UsableLocked(lost)) return true;
  }
  if (!mSource->Rebind(lost, why)) return false;
  const Binding source = mSource->Current();
  ser::JSONValuePtr value;
  if (!CallAndWait(source.connection, mCreate, mCreateParams(source.id), value, why)) return false;
  try {
    const int64_t id = ReadId(value);
    std::lock_guard<std::mutex> lock(mMutex);
    mBinding = Binding{source.connection, id};
    // The objects kept from the old server mean nothing to the new one.
    if (mReceives) mReceiver = std::make_shared<processcoordination::BinaryDataReceiver>();
  } catch (const std::exception& e) {
    why = tovcore::UTF8to16(std::string("unreadable answer: ") + e.what());
    return false;
  }
  return true;
}

class MediaServerOpener : public detail::SourceOpener,
                          public ServerStarter,
                          public boost::enable_shared_from_this<MediaServerOpener> {
 public:
  void OpenFile(const OpenFileCallback& callback, const tovcore::filesupport::File& file) override {
    {
      std::lock_guard<std::mutex> lock(detail::StateMutex());
      ++detail::CountersLocked().openRequests;
    }
    boost::shared_ptr<MediaServerOpener> self = shared_from_this();
    const std::u16string path = file.GetFullPath();
    StartThread()->Post([self, callback, path] { self->Open(callback, path); });
  }

  // A running server: the one kept, or a new one when there is none, it has
  // gone or it is `lost`. Start thread only.
  ConnectionPtr EnsureConnection(std::u16string& why, const ConnectionPtr& lost) override {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mConnection && mConnection != lost && mConnection->IsConnected()) return mConnection;
    mConnection.reset();
    std::string program;
    {
      std::lock_guard<std::mutex> state(detail::StateMutex());
      program = detail::ScriptLocked().mediaServerProgram;
    }
    const proto::BlockTag tag = proto::NewBlockTag();
    {
      std::lock_guard<std::mutex> state(detail::StateMutex());
      detail::CountersLocked().mediaServerBlockPrefixes.push_back(proto::TaggedBlockNamePrefix(tag));
    }
    try {
      mConnection = boost::make_shared<Connection>(HelperProcess::Start(
          program, proto::kHello, kStartTimeoutMs, proto::BlockTagLine(tag),
          [tag](const boost::weak_ptr<tovmarshal::RPCClient>& client) { RemoveBlocksOfAnExitedServer(tag, client); }));
      if (lost) TOV_TRACE("corvane", 1, "the media server had gone: a new one was started");
    } catch (const std::exception& e) {
      TOV_TRACE("corvane", 1, "media server not available: " << e.what());
      why = tovcore::UTF8to16(std::string("the media server is not available: ") + e.what());
    }
    return mConnection;
  }

 private:
  static void Offline(const OpenFileCallback& callback, int32_t code, const std::u16string& message) {
    detail::PostOnLinkThread(
        0, [callback, code, message] { callback(kConnectionStatus_Offline, SourcePtr(), u"", code, message); });
  }

  void Open(const OpenFileCallback& callback, const std::u16string& path) {
    std::u16string why;
    ConnectionPtr connection = EnsureConnection(why, ConnectionPtr());
    if (!connection) return Offline(callback, kOpenCode_Unavailable, why);
    const boost::shared_ptr<ServerStarter> starter = shared_from_this();
    try {
      connection->Call(
          proto::kOpenSource, Params({ser::JSONConvert<std::u16string>::ToJSON(path)}), 0,
          [callback, connection, starter, path](const ser::JSONValuePtr& value, int code, const std::u16string& text) {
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
              const auto object = boost::make_shared<ServerSourceObject>(Binding{connection, id}, starter, path);
              source.reset(new ServerSource(proto::DescriptionFromJSON(*description), object));
            } catch (const std::exception& e) {
              why = tovcore::UTF8to16(std::string("unreadable description: ") + e.what());
            }
            if (!source) return callback(kConnectionStatus_Offline, SourcePtr(), u"", kOpenCode_Failed, why);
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
