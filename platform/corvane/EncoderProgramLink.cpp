// The encoder link through the encoder program: the program is started from
// the bundle's Helpers folder when the encoder is linked, and every call of
// the encoder server, its groups and items becomes a request to it. The
// program's reports arrive as answers of a standing NextEvents request. When
// the program goes, each item it was encoding reports that it stopped, its
// state answers offline and every later call raises LinkError; the next
// link starts a new program.
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include <boost/make_shared.hpp>

#include "corvane/EncoderBackend.h"
#include "corvane/EncoderProtocol.h"
#include "corvane/HelperProcess.h"
#include "corvane/LinkState.h"
#include "tovcore/Clock.h"
#include "tovcore/Serialization.h"
#include "tovcore/Trace.h"
#include "tovcore/UTF.h"
#include "tovmarshal/Responder.h"

namespace corvane {
namespace {

namespace ser = tovcore::serialization;
namespace proto = encoderprotocol;
using tovcore::utility::Guid;

// How long starting the program and one synchronous call may take.
constexpr int kStartTimeoutMs = 10000;
constexpr int kCallTimeoutMs = 10000;
// The link thread that delivers the program's reports, in order.
constexpr int kReportThread = 1;

ser::JSONValuePtr Params(std::initializer_list<ser::JSONValuePtr> values) {
  ser::JSONValuePtr array = ser::NewArray();
  for (const auto& v : values) ser::AppendToArray(*array, v);
  return array;
}

template <class T>
ser::JSONValuePtr J(const T& v) {
  return ser::JSONConvert<T>::ToJSON(v);
}

// The "value" of an answer, or null.
ser::JSONValuePtr ValueOf(const ser::JSONValuePtr& result) {
  try {
    return ser::GetVariantInObject(ser::AsObject(ser::Deref(result)), "value");
  } catch (const std::exception&) {
    return ser::JSONValuePtr();
  }
}

// The answer of an asynchronous call, on a link thread: the result, or a
// null result with the code and text of the failure.
using CallDone = boost::function<void(const ser::JSONValuePtr& result, int code, const std::u16string& text)>;

class ProgramEncoder : public detail::EncoderBackend, public boost::enable_shared_from_this<ProgramEncoder> {
 public:
  explicit ProgramEncoder(const HelperProcessPtr& helper) : mHelper(helper) {}

  int Version() const override { return int(mHelper->GetHelloValue()); }

  void GetFormats(std::map<std::u16string, EncoderInfo>& formats) override {
    ser::JSONValuePtr value = CallAndWait(proto::kGetFormats, Params({}));
    auto read = Read<std::map<std::u16string, EncoderInfo>>(value, &proto::FormatsFromJSON, "formats");
    formats.insert(read.begin(), read.end());
  }

  void RequestPresets(const EncoderServer::PresetCallback& callback, const EncoderType& type) override {
    Call(proto::kGetPresets, Params({ser::NewUInt(type.mFirstCode), ser::NewUInt(type.mSecondCode)}),
         [callback](const ser::JSONValuePtr& result, int, const std::u16string&) {
           PresetMap presets;
           int status = 1;
           if (ser::JSONValuePtr value = ValueOf(result)) {
             try {
               presets = proto::PresetsFromJSON(*value);
               status = 0;
             } catch (const std::exception& e) {
               TOV_TRACE("corvane", 2, "unreadable presets of the encoder: " << e.what());
             }
           }
           callback(status, presets);
         });
  }

  void CreateGroup(const EncoderServer::GroupCallback& callback, const tovcore::filesupport::File& project,
                   const SourceInfo* source, PointProduct host) override {
    ser::JSONValuePtr description = source ? proto::SourceToJSON(*source) : ser::NewNull();
    boost::shared_ptr<ProgramEncoder> self = shared_from_this();
    Call(proto::kCreateGroup, Params({J(project.GetFullPath()), ser::NewInt(host), description}),
         [self, callback](const ser::JSONValuePtr& result, int, const std::u16string& text) {
           EncoderGroupPtr group;
           if (ser::JSONValuePtr value = ValueOf(result)) {
             try {
               group.reset(new EncoderGroup(self, ser::JSONConvert<int64_t>::FromJSON(*value)));
             } catch (const std::exception&) {
             }
           } else {
             TOV_TRACE("corvane", 2, "the encoder refused the group: " << tovcore::UTF16to8(text));
           }
           callback(group ? kConnectionStatus_OK : kConnectionStatus_Offline, group);
         });
  }

  void CreateItem(const EncoderGroup::OutputItemCallback& callback, int64_t group, const EncoderType& type,
                  const tovcore::filesupport::File& output) override {
    boost::shared_ptr<ProgramEncoder> self = shared_from_this();
    Call(proto::kCreateOutputItem,
         Params({ser::NewInt(group), ser::NewUInt(type.mFirstCode), ser::NewUInt(type.mSecondCode),
                 J(output.GetFullPath())}),
         [self, callback, type, output](const ser::JSONValuePtr& result, int, const std::u16string& text) {
           EncoderOutputItemPtr item;
           if (ser::JSONValuePtr value = ValueOf(result)) {
             try {
               const ser::JSONObject& o = ser::AsObject(*value);
               const Guid id = ser::ExtractPropertyFromObject<Guid>(o, "item");
               ser::JSONValuePtr presets = ser::GetVariantInObject(o, "presets");
               item.reset(
                   new EncoderOutputItem(self, id, type, presets ? proto::PresetsFromJSON(*presets) : PresetMap()));
               std::lock_guard<std::mutex> lock(self->mMutex);
               self->mOutputs[id] = output.GetFullPathUTF8();
             } catch (const std::exception& e) {
               TOV_TRACE("corvane", 2, "unreadable output item of the encoder: " << e.what());
             }
           } else {
             TOV_TRACE("corvane", 2, "the encoder refused the output item: " << tovcore::UTF16to8(text));
           }
           callback(item ? kConnectionStatus_OK : kConnectionStatus_Offline, item);
         });
  }

  void SetPreset(const Guid& item, const Guid& preset) override {
    CallAndWait(proto::kSetPreset, Params({J(item), J(preset)}));
  }
  void SetPresetFile(const Guid& item, const tovcore::filesupport::File& file) override {
    CallAndWait(proto::kSetPresetFile, Params({J(item), J(file.GetFullPath())}));
  }
  void SetRange(const Guid& item, uint32_t kind, const RationalTime& in, const RationalTime& out) override {
    CallAndWait(proto::kSetRange, Params({J(item), ser::NewUInt(kind), J(in), J(out)}));
  }
  void SetOutputOption(const Guid& item, uint32_t option) override {
    CallAndWait(proto::kSetOutputOption, Params({J(item), ser::NewUInt(option)}));
  }

  void StartEncoding() override {
    // The program pulls the items' sources from the engine's link server.
    ser::JSONValuePtr value = CallAndWait(proto::kStartEncoding, Params({ser::NewString(GetEngineLinkServer())}));
    auto started = Read<std::vector<Guid>>(value, &proto::ItemsFromJSON, "started items");
    std::lock_guard<std::mutex> lock(mMutex);
    mEncoding.insert(started.begin(), started.end());
  }

  void QueryItemState(const Guid& item, const EncoderServer::ItemStateCallback& callback) override {
    auto offline = [callback] { callback(kConnectionStatus_Offline, kOutputItemState_Failed); };
    try {
      Call(proto::kQueryItemState, Params({J(item)}),
           [callback](const ser::JSONValuePtr& result, int, const std::u16string&) {
             if (ser::JSONValuePtr value = ValueOf(result)) {
               try {
                 return callback(kConnectionStatus_OK, ser::JSONConvert<unsigned>::FromJSON(*value));
               } catch (const std::exception&) {
               }
             }
             callback(kConnectionStatus_Offline, kOutputItemState_Failed);
           });
    } catch (const LinkError&) {
      // The program has gone (also between a check and the call): the
      // state is answered, never raised.
      detail::PostOnLinkThread(-1, offline);
    }
  }

  void CancelItem(const Guid& item) override {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mEncoding.erase(item);
    }
    CallAndWait(proto::kCancelItem, Params({J(item)}));
  }

  // Asks for the program's next reports; each answer asks again.
  void ListenForEvents() {
    boost::weak_ptr<ProgramEncoder> weak = shared_from_this();
    try {
      mHelper->GetClient()->SendRequest(
          ser::BuildCall(proto::kNextEvents, Params({})),
          [weak](const ser::JSONValuePtr& result, int64_t) {
            detail::PostOnLinkThread(kReportThread, [weak, result] {
              if (auto self = weak.lock()) self->OnEvents(result);
            });
          },
          [weak](int code, const std::u16string& text, int64_t) {
            detail::PostOnLinkThread(kReportThread, [weak, code, text] {
              if (auto self = weak.lock()) self->OnEventsFailed(code, text);
            });
          },
          0);
    } catch (const std::exception& e) {
      TOV_TRACE("corvane", 1, "the encoder's reports cannot be asked for: " << e.what());
    }
  }

 private:
  template <class T>
  static T Read(const ser::JSONValuePtr& value, T (*reader)(const boost::any&), const char* what) {
    try {
      if (!value) throw ser::JSONReadError("no value");
      return reader(*value);
    } catch (const std::exception& e) {
      throw LinkError(std::string("unreadable ") + what + " of the encoder: " + e.what());
    }
  }

  void Call(const char* name, const ser::JSONValuePtr& params, const CallDone& done) {
    if (!mHelper->IsConnected()) throw LinkError("the encoder has gone");
    mHelper->GetClient()->SendRequest(
        ser::BuildCall(name, params),
        [done](const ser::JSONValuePtr& result, int64_t) {
          detail::PostOnLinkThread(-1, [done, result] { done(result, 0, std::u16string()); });
        },
        [done](int code, const std::u16string& text, int64_t) {
          detail::PostOnLinkThread(-1, [done, code, text] { done(ser::JSONValuePtr(), code, text); });
        },
        0);
  }

  // Sends a request and waits for its answer; the value of the answer (null
  // for {}). Raises LinkError for a failure answer, a lost program or no
  // answer in time. Never called on the message layer's callback thread,
  // since every completion of this link runs on a link thread.
  ser::JSONValuePtr CallAndWait(const char* name, const ser::JSONValuePtr& params) {
    struct Wait {
      std::mutex mutex;
      std::condition_variable done;
      bool answered = false;
      ser::JSONValuePtr result;
      int code = 0;
      std::u16string text;
    };
    auto wait = boost::make_shared<Wait>();
    if (!mHelper->IsConnected()) throw LinkError("the encoder has gone");
    mHelper->GetClient()->SendRequest(
        ser::BuildCall(name, params),
        [wait](const ser::JSONValuePtr& result, int64_t) {
          std::lock_guard<std::mutex> lock(wait->mutex);
          wait->answered = true;
          wait->result = result;
          wait->done.notify_all();
        },
        [wait](int code, const std::u16string& text, int64_t) {
          std::lock_guard<std::mutex> lock(wait->mutex);
          wait->answered = true;
          wait->code = code;
          wait->text = text;
          wait->done.notify_all();
        },
        0);
    std::unique_lock<std::mutex> lock(wait->mutex);
    const auto deadline = std::chrono::steady_clock::now() + tovcore::clock::ScaledDelay(kCallTimeoutMs);
    if (!wait->done.wait_until(lock, deadline, [&] { return wait->answered; }))
      throw LinkError(std::string(name) + ": the encoder did not answer");
    if (!wait->result) throw LinkError(std::string(name) + ": " + tovcore::UTF16to8(wait->text), wait->code);
    return ValueOf(wait->result);
  }

  void OnEvents(const ser::JSONValuePtr& result) {
    std::vector<proto::Event> events;
    if (ser::JSONValuePtr value = ValueOf(result)) {
      try {
        events = proto::EventsFromJSON(*value);
      } catch (const std::exception& e) {
        TOV_TRACE("corvane", 2, "unreadable reports of the encoder: " << e.what());
      }
    }
    EncoderServerPtr server = Server();
    for (const proto::Event& e : events) {
      if (e.kind != proto::Event::kProgress) {
        std::lock_guard<std::mutex> lock(mMutex);
        mEncoding.erase(e.item);
        mOutputs.erase(e.item);
      }
      if (!server) continue;
      switch (e.kind) {
        case proto::Event::kProgress:
          server->ReportProgress(e.item, e.fraction);
          break;
        case proto::Event::kFinished:
          server->ReportFinished(e.item, e.files);
          break;
        case proto::Event::kError:
          server->ReportError(e.item, e.code);
          break;
      }
    }
    ListenForEvents();
  }

  void OnEventsFailed(int code, const std::u16string& text) {
    if (mHelper->IsConnected() && code != tovmarshal::kErrorConnectionClosed) {
      // A program that refuses to report is not asked again.
      TOV_TRACE("corvane", 1, "the encoder refused to report: " << tovcore::UTF16to8(text));
      return;
    }
    TOV_TRACE("corvane", 1, "the encoder program has gone");
    std::set<Guid> stopped;
    std::map<Guid, std::string> outputs;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      stopped.swap(mEncoding);
      outputs.swap(mOutputs);
    }
    // A program that went mid-job could not remove what it had written:
    // its temporary files go here, so no partial file stays behind.
    for (const Guid& item : stopped) {
      const auto output = outputs.find(item);
      if (output != outputs.end()) ::unlink(proto::TemporaryOutputPath(output->second, item).c_str());
    }
    if (EncoderServerPtr server = Server()) {
      for (const Guid& item : stopped) server->ReportError(item, kEncoderError_ItemStopped);
    }
  }

  HelperProcessPtr mHelper;
  std::mutex mMutex;                     // guards mEncoding and mOutputs
  std::set<Guid> mEncoding;              // started and not yet ended
  std::map<Guid, std::string> mOutputs;  // the output file of each item not yet ended
};

tovcore::threads::AsyncThreadedExecutorPtr StartThread() {
  static auto* thread = new tovcore::threads::AsyncThreadedExecutorPtr(
      tovcore::threads::CreateAsyncThreadedExecutor("Corvane encoder", 1, 3));
  return *thread;
}

// Why the last start of the encoder program failed; empty after one that
// worked. Never destroyed: the start thread may still write it at exit.
struct StartFailure {
  std::mutex mMutex;
  std::string mWhy;
};
StartFailure& LastStartFailure() {
  static auto* failure = new StartFailure;
  return *failure;
}

void SetLastFailure(const std::string& why) {
  StartFailure& f = LastStartFailure();
  std::lock_guard<std::mutex> lock(f.mMutex);
  f.mWhy = why;
}

}  // namespace

std::string ZULServer::LastFailure() {
  StartFailure& f = LastStartFailure();
  std::lock_guard<std::mutex> lock(f.mMutex);
  return f.mWhy;
}

namespace detail {

void LinkEncoderProgram(const ZULServer::Callback& callback, const std::string& program) {
  // Starting the program waits for it: never on the caller's thread.
  StartThread()->Post([callback, program] {
    EncoderServerPtr server;
    try {
      auto encoder = boost::make_shared<ProgramEncoder>(HelperProcess::Start(program, proto::kHello, kStartTimeoutMs));
      server = EncoderServer::Create(encoder);
      encoder->ListenForEvents();
      SetLastEncoderServer(server);
      SetLastFailure(std::string());
    } catch (const std::exception& e) {
      TOV_TRACE("corvane", 1, "the encoder is not available: " << e.what());
      SetLastFailure(e.what());
    }
    const ConnectionStatus status = server ? kConnectionStatus_OK : kConnectionStatus_Offline;
    PostAnswer(testcontrol::EncoderGate(), [callback, status, server] { callback(status, server); });
  });
}

}  // namespace detail
}  // namespace corvane
