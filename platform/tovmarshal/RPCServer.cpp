#include "tovmarshal/RPCServer.h"

#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "tovcore/JSONText.h"
#include "tovcore/Threads.h"
#include "tovcore/Trace.h"
#include "tovcore/UTF.h"
#include "tovmarshal/MessageFrames.h"

namespace tovmarshal {

using tovcore::serialization::JSONValuePtr;

std::u16string MissingParameterText(size_t expected, size_t found) {
  return tovcore::UTF8to16("Argument " + std::to_string(found + 1) + " missing: " + std::to_string(expected) +
                           " expected, " + std::to_string(found) + " found");
}

namespace {

// One connection's messages, run one at a time on the handler pool.
struct SessionQueue {
  explicit SessionQueue(const boost::weak_ptr<tovtransport::Session>& s) : session(s) {}
  const boost::weak_ptr<tovtransport::Session> session;
  std::mutex mutex;
  struct QueuedMessage {
    std::function<void()> run;
    size_t bytes;
  };
  std::deque<QueuedMessage> tasks;
  bool scheduled = false;
  // Messages taken from the connection and not yet handled (queued or
  // running), and the bytes of their frame text.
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
  boost::asio::thread_pool pool;
  std::atomic<bool> stopped{false};
  std::atomic<size_t> peakUnhandled{0};

  // Whether a queue is full: a connection's reading is held from then on,
  // and resumed once the queue is back below half of both bounds. The
  // bytes test leaves room for one more frame of the largest size, so the
  // text held never passes kMaxQueuedFrameBytes.
  static bool IsFull(const SessionQueue& q) {
    return q.unhandled >= RPCServer::kMaxQueuedMessages ||
           q.unhandledBytes > RPCServer::kMaxQueuedFrameBytes - tovtransport::kMaxFrameBytes;
  }
  static bool IsBelowHalf(const SessionQueue& q) {
    return q.unhandled < RPCServer::kMaxQueuedMessages / 2 && q.unhandledBytes < RPCServer::kMaxQueuedFrameBytes / 2;
  }

  Core(MessageRegistrar* r, int threads) : registrar(r), pool(threads) {}

  bool OnFrame(const tovtransport::SessionPtr& session, std::string& payload) {
    MessageFrame frame;
    std::string why;
    if (!ReadMessageFrame(payload, frame, why) ||
        (frame.kind != MessageFrame::kRequest && frame.kind != MessageFrame::kNotification)) {
      TOV_TRACE("TovMarshal", 2,
                "closing " << session->GetPeerEndpoint() << ": " << (why.empty() ? "not a message for a server" : why));
      return false;
    }
    boost::shared_ptr<SessionQueue> queue = boost::static_pointer_cast<SessionQueue>(session->GetContext());
    boost::weak_ptr<tovtransport::Session> weakSession = session;
    if (!queue) {
      queue = boost::make_shared<SessionQueue>(weakSession);
      session->SetContext(queue);
    }
    boost::shared_ptr<Core> self = shared_from_this();
    auto shared = std::make_shared<MessageFrame>(std::move(frame));
    Responder responder;
    if (shared->kind == MessageFrame::kRequest) responder = MakeResponder(weakSession, shared->id);
    std::function<void()> task = [self, weakSession, shared, responder]() mutable {
      self->Dispatch(weakSession, *shared, responder);
    };
    // This runs on the connection's strand, so a hold asked for here applies
    // before the next frame of the connection is read.
    if (Enqueue(queue, payload.size(), std::move(task))) session->HoldReading();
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

  // Queues one message of `bytes` of frame text; true when the queue has
  // just become full and the connection's reading is to be held.
  bool Enqueue(const boost::shared_ptr<SessionQueue>& queue, size_t bytes, std::function<void()> task) {
    bool hold = false;
    bool schedule = false;
    {
      std::lock_guard<std::mutex> lock(queue->mutex);
      queue->tasks.push_back(SessionQueue::QueuedMessage{std::move(task), bytes});
      ++queue->unhandled;
      queue->unhandledBytes += bytes;
      size_t peak = peakUnhandled.load();
      while (queue->unhandled > peak && !peakUnhandled.compare_exchange_weak(peak, queue->unhandled)) {
      }
      if (!queue->held && IsFull(*queue)) hold = queue->held = true;
      if (!queue->scheduled) schedule = queue->scheduled = true;
    }
    if (schedule) Schedule(queue);
    return hold;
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
    boost::asio::post(pool, [self, queue] { self->Drain(queue); });
  }

  void Drain(const boost::shared_ptr<SessionQueue>& queue) {
    thread_local bool named = false;
    if (!named) {
      tovcore::threads::SetCurrentThreadName("TovMarshal Handler");
      named = true;
    }
    for (int n = 0; n < kTasksPerTurn; ++n) {
      std::function<void()> task;
      size_t bytes = 0;
      {
        std::lock_guard<std::mutex> lock(queue->mutex);
        if (queue->tasks.empty()) {
          queue->scheduled = false;
          return;
        }
        task = std::move(queue->tasks.front().run);
        bytes = queue->tasks.front().bytes;
        queue->tasks.pop_front();
      }
      // Counted off once handled or dropped, also when the task throws.
      struct Handled {
        SessionQueue& queue;
        size_t bytes;
        ~Handled() { CountHandled(queue, bytes); }
      } handled{*queue, bytes};
      // Once stopped, a queued message is dropped; a dropped request's
      // responder answers "request not answered".
      if (!stopped) {
        const void* outer = tRunningCore;
        tRunningCore = this;
        try {
          task();
        } catch (...) {
          tRunningCore = outer;
          throw;
        }
        tRunningCore = outer;
      }
    }
    Schedule(queue);
  }

  void Dispatch(const boost::weak_ptr<tovtransport::Session>& weakSession, const MessageFrame& frame,
                Responder& responder) {
    const bool isRequest = frame.kind == MessageFrame::kRequest;
    MessageRegistrar::Lease handler = registrar->Acquire(frame.name);
    if (!handler) {
      TOV_TRACE("TovMarshal", 3, "no handler for " << frame.name);
      if (isRequest) responder.SendError(kErrorNotSupported, tovcore::UTF8to16(frame.name + " not supported"));
      return;
    }
    if (isRequest != handler->IsRequest() || (!isRequest && !handler->IsNotification())) {
      if (isRequest) responder.SendError(kErrorNotSupported, tovcore::UTF8to16(frame.name + " is not a request"));
      return;
    }
    const size_t expected = handler->NumParams();
    if (frame.params.size() < expected) {
      if (isRequest) responder.SendError(kErrorInvalidArgument, MissingParameterText(expected, frame.params.size()));
      TOV_TRACE("TovMarshal", 2,
                frame.name << ": " << frame.params.size() << " parameters, " << expected << " expected");
      return;
    }
    try {
      if (isRequest) {
        handler->HandleRequest(responder, frame.params);
      } else {
        handler->HandleNotification(weakSession.lock(), frame.params);
      }
    } catch (const std::exception& e) {
      TOV_TRACE("TovMarshal", 2, frame.name << " failed: " << e.what());
      if (isRequest && !responder.IsAnswered()) responder.SendError(kErrorFailed, tovcore::UTF8to16(e.what()));
    } catch (...) {
      TOV_TRACE("TovMarshal", 2, frame.name << " failed");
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
  mServer->SetFrameHandler([weakCore](const tovtransport::SessionPtr& session, std::string& payload) {
    boost::shared_ptr<Core> core = weakCore.lock();
    return core ? core->OnFrame(session, payload) : true;
  });
}

size_t RPCServer::GetPeakQueuedCount() const { return mCore->peakUnhandled.load(); }

RPCServer::~RPCServer() {
  mCore->stopped = true;
  // After this no frame reaches the core; then the pool finishes what runs.
  mServer->SetFrameHandler(tovtransport::FrameHandler());
  if (tRunningCore == mCore.get()) {
    // Destroyed by one of its own handlers: a pool thread cannot join
    // itself, so a helper thread joins the pool once that handler returns.
    boost::shared_ptr<Core> core = mCore;
    std::thread([core] { core->pool.join(); }).detach();
    return;
  }
  mCore->pool.join();
}

}  // namespace tovmarshal
