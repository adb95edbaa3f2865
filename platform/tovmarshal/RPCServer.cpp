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
  return tovcore::UTF8to16("Argument " + std::to_string(found + 1) + " missing: " +
                                    std::to_string(expected) + " expected, " + std::to_string(found) + " found");
}

namespace {

// One connection's messages, run one at a time on the handler pool.
struct SessionQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
  bool scheduled = false;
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

  Core(MessageRegistrar* r, int threads) : registrar(r), pool(threads) {}

  bool OnFrame(const tovtransport::SessionPtr& session, std::string& payload) {
    MessageFrame frame;
    std::string why;
    if (!ReadMessageFrame(payload, frame, why) ||
        (frame.kind != MessageFrame::kRequest && frame.kind != MessageFrame::kNotification)) {
      TOV_TRACE("TovMarshal", 2, "closing " << session->GetPeerEndpoint() << ": " << (why.empty() ? "not a message for a server" : why));
      return false;
    }
    boost::shared_ptr<SessionQueue> queue = boost::static_pointer_cast<SessionQueue>(session->GetContext());
    if (!queue) {
      queue = boost::make_shared<SessionQueue>();
      session->SetContext(queue);
    }
    boost::shared_ptr<Core> self = shared_from_this();
    boost::weak_ptr<tovtransport::Session> weakSession = session;
    auto shared = std::make_shared<MessageFrame>(std::move(frame));
    Responder responder;
    if (shared->kind == MessageFrame::kRequest) responder = MakeResponder(weakSession, shared->id);
    Enqueue(queue, [self, weakSession, shared, responder]() mutable {
      self->Dispatch(weakSession, *shared, responder);
    });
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

  void Enqueue(const boost::shared_ptr<SessionQueue>& queue, std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(queue->mutex);
      queue->tasks.push_back(std::move(task));
      if (queue->scheduled) return;
      queue->scheduled = true;
    }
    Schedule(queue);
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
      {
        std::lock_guard<std::mutex> lock(queue->mutex);
        if (queue->tasks.empty()) {
          queue->scheduled = false;
          return;
        }
        task = std::move(queue->tasks.front());
        queue->tasks.pop_front();
      }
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
      if (isRequest)
        responder.SendError(kErrorNotSupported, tovcore::UTF8to16(frame.name + " is not a request"));
      return;
    }
    const size_t expected = handler->NumParams();
    if (frame.params.size() < expected) {
      if (isRequest) responder.SendError(kErrorInvalidArgument, MissingParameterText(expected, frame.params.size()));
      TOV_TRACE("TovMarshal", 2, frame.name << ": " << frame.params.size() << " parameters, " << expected << " expected");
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
