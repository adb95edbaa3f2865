#include "tovmarshal/RPCServer.h"

#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "tovcore/JSONText.h"
#include "tovcore/Trace.h"
#include "tovcore/UTF.h"
#include "tovmarshal/HandlerPool.h"
#include "tovmarshal/MessageFrames.h"
#include "tovtransport/MemoryBudget.h"

namespace tovmarshal {

using tovcore::serialization::JSONValuePtr;

std::u16string MissingParameterText(size_t expected, size_t found) {
  return tovcore::UTF8to16("Argument " + std::to_string(found + 1) + " missing: " + std::to_string(expected) +
                           " expected, " + std::to_string(found) + " found");
}

std::string EchoedName(const std::string& name) {
  if (name.size() <= RPCServer::kMaxEchoedNameBytes) return name;
  size_t cut = RPCServer::kMaxEchoedNameBytes;
  // Back to the start of a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut) + "...";
}

namespace {

using tovtransport::BudgetCharge;
using tovtransport::MemoryBudget;

// One connection's messages, run one at a time on the handler pool.
// Any thread: mutex guards everything but `session`.
struct SessionQueue {
  explicit SessionQueue(const boost::weak_ptr<tovtransport::Session>& s) : session(s) {}
  const boost::weak_ptr<tovtransport::Session> session;
  std::mutex mutex;
  struct QueuedMessage {
    std::string text;     // the frame as it came
    size_t bytes = 0;     // what it counts for in its queue: its text's bytes
    BudgetCharge charge;  // what it may come to hold, in the process-wide budget
  };
  std::deque<QueuedMessage> messages;
  bool scheduled = false;
  bool broken = false;  // a frame was not a message: the rest are dropped
  // Messages taken from the connection and not yet handled (queued or
  // running), and the bytes they hold.
  size_t unhandled = 0;
  size_t unhandledBytes = 0;
  bool held = false;  // the connection's reading is held for this queue
};

// Messages run per turn before a busy connection lets the others have the
// pool's thread.
constexpr int kTasksPerTurn = 16;

// The server whose handler runs on this thread, if any.
thread_local const void* tRunningCore = nullptr;

}  // namespace

struct RPCServer::Core : public boost::enable_shared_from_this<RPCServer::Core> {
  MessageRegistrar* registrar;
  HandlerPool pool;
  std::atomic<bool> stopped{false};
  std::atomic<size_t> peakUnhandled{0};
  std::atomic<size_t> peakUnhandledBytes{0};

  // Whether a queue is full: a connection's reading is held from then on,
  // and resumed once the queue is back below half of both bounds. The
  // bytes test leaves room for one more frame of the largest size.
  static bool IsFull(const SessionQueue& q) {
    return q.unhandled >= RPCServer::kMaxQueuedMessages ||
           q.unhandledBytes > RPCServer::kMaxQueuedBytes - tovtransport::kMaxFrameBytes;
  }
  static bool IsBelowHalf(const SessionQueue& q) {
    return q.unhandled < RPCServer::kMaxQueuedMessages / 2 && q.unhandledBytes < RPCServer::kMaxQueuedBytes / 2;
  }

  static void RaisePeak(std::atomic<size_t>& peak, size_t value) {
    size_t seen = peak.load();
    while (value > seen && !peak.compare_exchange_weak(seen, value)) {
    }
  }

  Core(MessageRegistrar* r, int threads) : registrar(r), pool(threads, "TovMarshal Handler") {}

  // On the connection's strand: the frame is queued as it is; the pool
  // parses it.
  bool OnFrame(const tovtransport::SessionPtr& session, std::string& payload) {
    if (stopped) return true;
    boost::shared_ptr<SessionQueue> queue = boost::static_pointer_cast<SessionQueue>(session->GetContext());
    if (!queue) {
      queue = boost::make_shared<SessionQueue>(boost::weak_ptr<tovtransport::Session>(session));
      session->SetContext(queue);
    }
    SessionQueue::QueuedMessage message;
    message.text.swap(payload);
    message.bytes = message.text.capacity();
    // The transport took the frame's footprint before reading it; the
    // message holds that charge until its handler is done.
    message.charge = session->TakeFrameCharge();
    if (message.charge.GetBytes() == 0)
      message.charge = BudgetCharge(MemoryBudget::Process(), MessageFootprint(message.text.size()));
    // A hold asked for here, on the strand, applies before the next frame
    // of the connection is read.
    if (Enqueue(queue, std::move(message))) session->HoldReading();
    return true;
  }

  static Responder MakeResponder(const boost::weak_ptr<tovtransport::Session>& weakSession, uint64_t id) {
    return Responder([weakSession, id](const JSONValuePtr& result, int code, const std::u16string& text) {
      tovtransport::SessionPtr session = weakSession.lock();
      if (!session) return;
      std::string payload;
      if (result) {
        try {
          payload = WriteResultFrame(id, result);
        } catch (const tovcore::serialization::JSONTextError& e) {
          payload = WriteErrorFrame(id, kErrorFailed, std::string("the answer cannot be written: ") + e.what());
        }
      } else {
        payload = WriteErrorFrame(id, code, tovcore::UTF16to8(text));
      }
      session->SendFrame(payload);
    });
  }

  // Queues one message; true when the queue has just become full and the
  // connection's reading is to be held.
  bool Enqueue(const boost::shared_ptr<SessionQueue>& queue, SessionQueue::QueuedMessage message) {
    bool hold = false;
    bool schedule = false;
    {
      std::lock_guard<std::mutex> lock(queue->mutex);
      if (queue->broken) return false;
      const size_t bytes = message.bytes;
      queue->messages.push_back(std::move(message));
      ++queue->unhandled;
      queue->unhandledBytes += bytes;
      RaisePeak(peakUnhandled, queue->unhandled);
      RaisePeak(peakUnhandledBytes, queue->unhandledBytes);
      if (!queue->held && IsFull(*queue)) hold = queue->held = true;
      if (!queue->scheduled) schedule = queue->scheduled = true;
    }
    if (schedule) {
      try {
        Schedule(queue);
      } catch (...) {
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->scheduled = false;
        throw;
      }
    }
    return hold;
  }

  // Changes what a message being handled counts for, from `bytes` to
  // `nowBytes`; holds the connection's reading when that fills its queue.
  static void Recount(SessionQueue& queue, size_t& bytes, size_t nowBytes, std::atomic<size_t>& peak) {
    bool hold = false;
    {
      std::lock_guard<std::mutex> lock(queue.mutex);
      queue.unhandledBytes = queue.unhandledBytes - bytes + nowBytes;
      bytes = nowBytes;
      RaisePeak(peak, queue.unhandledBytes);
      if (!queue.held && IsFull(queue)) hold = queue.held = true;
    }
    if (hold)
      if (tovtransport::SessionPtr session = queue.session.lock()) session->HoldReading();
  }

  // Counts off one handled (or dropped) message and resumes the
  // connection's reading once the queue has drained below half.
  static void CountHandled(SessionQueue& queue, size_t bytes) {
    tovtransport::SessionPtr resume;
    {
      std::lock_guard<std::mutex> lock(queue.mutex);
      --queue.unhandled;
      queue.unhandledBytes -= bytes;
      if (queue.held && IsBelowHalf(queue)) {
        queue.held = false;
        resume = queue.session.lock();
      }
    }
    if (resume) resume->ResumeReading();
  }

  void Schedule(const boost::shared_ptr<SessionQueue>& queue) {
    boost::shared_ptr<Core> self = shared_from_this();
    pool.Post([self, queue] { self->Drain(queue); });
  }

  // On the pool. Catches everything: nothing of a message reaches the
  // pool's thread, and the queue's scheduled mark is always cleared or
  // handed on.
  void Drain(const boost::shared_ptr<SessionQueue>& queue) {
    for (int n = 0; n < kTasksPerTurn; ++n) {
      SessionQueue::QueuedMessage message;
      {
        std::lock_guard<std::mutex> lock(queue->mutex);
        if (queue->messages.empty()) {
          queue->scheduled = false;
          return;
        }
        message = std::move(queue->messages.front());
        queue->messages.pop_front();
      }
      // What the message counts for in its queue; counted off once it is
      // handled or dropped, whatever happens.
      size_t bytes = message.bytes;
      struct Handled {
        SessionQueue& queue;
        const size_t& bytes;
        ~Handled() {
          try {
            CountHandled(queue, bytes);
          } catch (...) {
            TOV_TRACE("TovMarshal", 1, "a handled message could not be counted off");
          }
        }
      } handled{*queue, bytes};
      try {
        Handle(*queue, message, bytes);
      } catch (const std::exception& e) {
        TOV_TRACE("TovMarshal", 1, "a message failed outside its handler: " << e.what());
      } catch (...) {
        TOV_TRACE("TovMarshal", 1, "a message failed outside its handler");
      }
    }
    try {
      Schedule(queue);
    } catch (...) {
      // The next message queued schedules the queue again.
      std::lock_guard<std::mutex> lock(queue->mutex);
      queue->scheduled = false;
      TOV_TRACE("TovMarshal", 1, "a connection's messages could not be scheduled");
    }
  }

  void Handle(SessionQueue& queue, SessionQueue::QueuedMessage& message, size_t& bytes) {
    {
      std::lock_guard<std::mutex> lock(queue.mutex);
      if (queue.broken) return;
    }
    MessageFrame frame;
    std::string why;
    size_t parsedBytes = 0;
    if (!ReadMessageFrame(message.text, frame, why, &parsedBytes) ||
        (frame.kind != MessageFrame::kRequest && frame.kind != MessageFrame::kNotification)) {
      tovtransport::SessionPtr session = queue.session.lock();
      TOV_TRACE("TovMarshal", 2,
                "closing " << (session ? session->GetPeerEndpoint() : std::string("a connection")) << ": "
                           << (why.empty() ? "not a message for a server" : why));
      {
        std::lock_guard<std::mutex> lock(queue.mutex);
        queue.broken = true;
      }
      if (session) session->Close();
      return;
    }
    // The text goes; its parsed values count in its place in the queue.
    // The budget's charge stays as it was taken (the values, and what the
    // handler converts them to) until the handler is done, unless the
    // values alone come to more.
    std::string().swap(message.text);
    if (parsedBytes > message.charge.GetBytes()) message.charge.Resize(parsedBytes);
    Recount(queue, bytes, parsedBytes, peakUnhandledBytes);

    Responder responder;
    if (frame.kind == MessageFrame::kRequest) responder = MakeResponder(queue.session, frame.id);
    // Once stopped, a message is dropped; a dropped request's responder
    // answers "request not answered".
    if (stopped) return;
    const void* outer = tRunningCore;
    tRunningCore = this;
    struct Restore {
      const void* outer;
      ~Restore() { tRunningCore = outer; }
    } restore{outer};
    Dispatch(queue.session, frame, responder);
  }

  void Dispatch(const boost::weak_ptr<tovtransport::Session>& weakSession, const MessageFrame& frame,
                Responder& responder) {
    const bool isRequest = frame.kind == MessageFrame::kRequest;
    try {
      MessageRegistrar::Lease handler = registrar->Acquire(frame.name);
      if (!handler) {
        TOV_TRACE("TovMarshal", 3, "no handler for " << EchoedName(frame.name));
        if (isRequest)
          responder.SendError(kErrorNotSupported, tovcore::UTF8to16(EchoedName(frame.name) + " not supported"));
        return;
      }
      if (isRequest != handler->IsRequest() || (!isRequest && !handler->IsNotification())) {
        if (isRequest)
          responder.SendError(kErrorNotSupported, tovcore::UTF8to16(EchoedName(frame.name) + " is not a request"));
        return;
      }
      const size_t expected = handler->NumParams();
      if (frame.params.size() < expected) {
        if (isRequest) responder.SendError(kErrorInvalidArgument, MissingParameterText(expected, frame.params.size()));
        TOV_TRACE("TovMarshal", 2,
                  EchoedName(frame.name) << ": " << frame.params.size() << " parameters, " << expected << " expected");
        return;
      }
      if (isRequest) {
        handler->HandleRequest(responder, frame.params);
      } else {
        handler->HandleNotification(weakSession.lock(), frame.params);
      }
    } catch (const std::exception& e) {
      TOV_TRACE("TovMarshal", 2, EchoedName(frame.name) << " failed: " << e.what());
      if (isRequest && !responder.IsAnswered()) responder.SendError(kErrorFailed, tovcore::UTF8to16(e.what()));
    } catch (...) {
      TOV_TRACE("TovMarshal", 2, EchoedName(frame.name) << " failed");
      if (isRequest && !responder.IsAnswered()) responder.SendError(kErrorFailed, u"unknown failure");
    }
  }
};

RPCServer::RPCServer(const boost::shared_ptr<tovtransport::Server>& server, const std::u16string& name,
                     MessageRegistrar* registrar, int handlerThreads)
    : mServer(server),
      mName(name),
      mCore(boost::make_shared<Core>(registrar ? registrar : &MessageRegistrar::Instance(),
                                     handlerThreads > 0 ? handlerThreads : 1)) {
  boost::weak_ptr<Core> weakCore = mCore;
  mServer->SetFrameFootprint(&MessageFootprint);
  mServer->SetFrameHandler([weakCore](const tovtransport::SessionPtr& session, std::string& payload) {
    boost::shared_ptr<Core> core = weakCore.lock();
    return core ? core->OnFrame(session, payload) : true;
  });
}

size_t RPCServer::GetPeakQueuedCount() const { return mCore->peakUnhandled.load(); }

size_t RPCServer::GetPeakQueuedBytes() const { return mCore->peakUnhandledBytes.load(); }

RPCServer::~RPCServer() {
  mCore->stopped = true;
  // After this no frame reaches the core; then the pool finishes what runs.
  mServer->SetFrameHandler(tovtransport::FrameHandler());
  if (tRunningCore == mCore.get()) {
    // Destroyed by one of its own handlers: a pool thread cannot join
    // itself, so a helper thread joins the pool once that handler returns.
    boost::shared_ptr<Core> core = mCore;
    std::thread([core] { core->pool.Join(); }).detach();
    return;
  }
  mCore->pool.Join();
}

}  // namespace tovmarshal
