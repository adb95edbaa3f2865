#include "tovmarshal/RPCClient.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "tovcore/JSONText.h"
#include "tovcore/Trace.h"
#include "tovcore/UTF.h"
#include "tovmarshal/MessageFrames.h"
#include "tovmarshal/Responder.h"
#include "tovtransport/SocketTransport.h"

namespace tovmarshal {

using namespace tovcore::serialization;

namespace {
// The client whose connection's thread is calling into it, if any.
thread_local const void* tClientOnItsThread = nullptr;
}  // namespace

// Any thread: mutex guards the session, the pending requests and the
// counters; callbacks run on the connection's thread without it.
struct RPCClient::Core : public boost::enable_shared_from_this<RPCClient::Core> {
  struct Pending {
    ResultCallback onResult;
    ErrorCallback onError;
    int64_t context = 0;
  };

  mutable std::mutex mutex;
  tovtransport::SessionPtr session;
  std::map<uint64_t, Pending> pending;
  uint64_t nextID = 1;
  bool closed = false;
  // Cleared when the client goes, so that callbacks still queued are dropped.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

  // Runs `callback` on the connection's thread: at once when this is it
  // reading an answer (`now`), else queued for it. A callback that throws
  // is traced.
  void Deliver(const std::function<void()>& callback, bool now) {
    auto guarded = [callback, alive = alive] {
      if (!*alive) return;
      try {
        callback();
      } catch (const std::exception& e) {
        TOV_TRACE("TovMarshal", 1, "an answer callback failed: " << e.what());
      } catch (...) {
        TOV_TRACE("TovMarshal", 1, "an answer callback failed");
      }
    };
    if (now && tClientOnItsThread == this) return guarded();
    tovtransport::SessionPtr s;
    {
      std::lock_guard<std::mutex> lock(mutex);
      s = session;
    }
    if (s) s->Post(guarded);
  }
  void PostResult(const Pending& p, const JSONValuePtr& result) {
    Deliver(
        [p, result] {
          if (p.onResult) p.onResult(result, p.context);
        },
        true);
  }
  // `now`: false from SendRequest, whose caller never sees a callback run
  // inside it.
  void PostError(const Pending& p, int code, const std::u16string& text, bool now = true) {
    Deliver(
        [p, code, text] {
          if (p.onError) p.onError(code, text, p.context);
        },
        now);
  }

  // Marks this thread as the connection's for the length of a call.
  struct OnItsThread {
    const void* outer;
    explicit OnItsThread(const void* core) : outer(tClientOnItsThread) { tClientOnItsThread = core; }
    ~OnItsThread() { tClientOnItsThread = outer; }
  };

  bool OnFrame(std::string& payload) {
    OnItsThread mark(this);
    MessageFrame frame;
    std::string why;
    if (!ReadMessageFrame(payload, frame, why) ||
        (frame.kind != MessageFrame::kResult && frame.kind != MessageFrame::kError)) {
      TOV_TRACE("TovMarshal", 2, "closing the client connection: " << (why.empty() ? "not an answer" : why));
      return false;
    }
    Pending p;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto found = pending.find(frame.id);
      if (found == pending.end()) return true;  // an answer to nothing (a late duplicate): ignored
      p = std::move(found->second);
      pending.erase(found);
    }
    if (frame.kind == MessageFrame::kResult)
      PostResult(p, frame.result);
    else
      PostError(p, frame.code, tovcore::UTF8to16(frame.message));
    return true;
  }

  void OnClosed() {
    OnItsThread mark(this);
    std::map<uint64_t, Pending> lost;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (closed) return;
      closed = true;
      lost.swap(pending);
    }
    for (auto& entry : lost) PostError(entry.second, kErrorConnectionClosed, u"the connection is closed");
  }
};

boost::shared_ptr<RPCClient> RPCClient::Connect(const std::string& address, uint16_t port) {
  auto core = boost::make_shared<Core>();
  boost::weak_ptr<Core> weakCore = core;
  core->session = tovtransport::SocketTransport::Connect(
      address, port,
      [weakCore](const tovtransport::SessionPtr&, std::string& payload) {
        boost::shared_ptr<Core> c = weakCore.lock();
        return c ? c->OnFrame(payload) : false;
      },
      [weakCore](const tovtransport::SessionPtr&) {
        if (boost::shared_ptr<Core> c = weakCore.lock()) c->OnClosed();
        return tovtransport::kTransportError_None;
      });
  boost::shared_ptr<RPCClient> client(new RPCClient());
  client->mCore = core;
  return client;
}

RPCClient::~RPCClient() {
  tovtransport::SessionPtr session;
  {
    std::lock_guard<std::mutex> lock(mCore->mutex);
    mCore->closed = true;
    *mCore->alive = false;
    mCore->pending.clear();
    session.swap(mCore->session);
  }
  // Closes the connection and joins its thread, which lets a running
  // callback finish (or leaves the joining to a helper thread when this is
  // that thread); callbacks still queued are dropped.
  session.reset();
}

void RPCClient::SendRequest(const JSONValuePtr& call, const ResultCallback& onResult, const ErrorCallback& onError,
                            int64_t context) {
  Core::Pending p{onResult, onError, context};
  std::string name;
  JSONArray params;
  try {
    if (!call) throw JSONReadError("no call");
    SplitCall(*call, name, params);
  } catch (const JSONReadError& e) {
    mCore->PostError(p, kErrorInvalidArgument, tovcore::UTF8to16(e.what()), false);
    return;
  }
  std::unique_lock<std::mutex> lock(mCore->mutex);
  if (mCore->closed || !mCore->session) {
    lock.unlock();
    mCore->PostError(p, kErrorConnectionClosed, u"the connection is closed", false);
    return;
  }
  const uint64_t id = mCore->nextID++;
  std::string payload;
  try {
    payload = WriteRequestFrame(id, name, params);
  } catch (const JSONTextError& e) {
    lock.unlock();
    mCore->PostError(p, kErrorInvalidArgument, tovcore::UTF8to16(e.what()), false);
    return;
  }
  if (payload.size() > tovtransport::kMaxFrameBytes) {
    lock.unlock();
    mCore->PostError(p, kErrorInvalidArgument, u"the request is too large", false);
    return;
  }
  mCore->pending[id] = p;
  tovtransport::SessionPtr session = mCore->session;
  lock.unlock();
  session->SendFrame(payload);
}

void RPCClient::SendNotification(const JSONValuePtr& call) {
  std::string name;
  JSONArray params;
  if (!call) return;
  SplitCall(*call, name, params);
  tovtransport::SessionPtr session;
  {
    std::lock_guard<std::mutex> lock(mCore->mutex);
    if (mCore->closed) return;
    session = mCore->session;
  }
  if (session) session->SendFrame(WriteNotificationFrame(name, params));
}

bool RPCClient::IsConnected() const {
  std::lock_guard<std::mutex> lock(mCore->mutex);
  return !mCore->closed && mCore->session && mCore->session->IsOpen();
}

size_t RPCClient::PendingCount() const {
  std::lock_guard<std::mutex> lock(mCore->mutex);
  return mCore->pending.size();
}

}  // namespace tovmarshal
