// A framed TCP connection on its own strand.
//
// Owned by shared pointers: its server (weakly, in its session list), the
// message layer, and its own pending operations. Reading runs on the strand;
// SendFrame runs on the caller's thread and writes straight to the socket
// when nothing is queued before it, else queues for the strand. Any thread:
// mWriteMutex guards the outgoing queue and the socket's closing, mStateMutex
// the closed flag against new posts; the strand owns the reading state.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "tovtransport/IOService.h"
#include "tovtransport/MemoryBudget.h"
#include "tovtransport/SocketTransport.h"

namespace tovtransport {
namespace detail {

// The handlers a session calls, shared with its server so that a server can
// change them while sessions run. A call copies its handler under the mutex
// and runs it without any lock held, counted as running until it returns.
// Any thread: mMutex guards the handlers and the running calls.
class SessionHandlers {
 public:
  SessionHandler GetOpened() const;
  bool HasOpened() const;
  bool HasFrame() const;

  // Each waits until no call that started before it is still running,
  // except when made from inside a call of this table (see
  // Server::SetFrameHandler).
  void SetOpened(const SessionHandler& handler);
  void SetClosed(const SessionHandler& handler);
  void SetFrame(const FrameHandler& handler);

  // Each calls its handler, or returns `ifEmpty` when none is set; what the
  // handler raises passes to the caller.
  TransportError CallOpened(const SessionPtr& session, TransportError ifEmpty);
  void CallClosed(const SessionPtr& session);
  bool CallFrame(const SessionPtr& session, std::string& payload, bool ifEmpty);

  // What a frame of `length` bytes is charged for (at least its length).
  void SetFootprint(const FrameFootprint& footprint);
  size_t Footprint(size_t length) const;

 private:
  template <class H>
  void Set(H SessionHandlers::*member, const H& handler);
  uint64_t Enter();
  void Leave(uint64_t epoch);
  template <class R, class H, class... A>
  R Call(H SessionHandlers::*member, R ifEmpty, A&&... args);

  mutable std::mutex mMutex;
  std::condition_variable mIdle;
  SessionHandler mOpened;
  SessionHandler mClosed;
  FrameHandler mFrame;
  FrameFootprint mFootprint;
  uint64_t mEpoch = 0;  // changes of handlers so far
  // Running calls by the epoch they started in, oldest first; a vector, so
  // that a call allocates nothing once it has grown to the calls at once.
  std::vector<std::pair<uint64_t, int>> mRunning;
};

class SocketSession : public Session, public boost::enable_shared_from_this<SocketSession> {
 public:
  // `budgeted`: frames are taken from the process-wide MemoryBudget (the
  // sessions of a server).
  // `context`: the context of `io` that `socket` is on, where the session
  // runs.
  SocketSession(const boost::shared_ptr<IOService>& io, boost::asio::io_context& context,
                boost::asio::ip::tcp::socket socket, const boost::shared_ptr<SessionHandlers>& handlers, bool budgeted);
  ~SocketSession() override;

  void SendFrame(const std::string& payload) override;
  void Close() override;
  bool IsOpen() const override { return !mClosed.load(); }
  uint64_t GetID() const override { return mID; }
  std::string GetPeerEndpoint() const override { return mPeer; }
  boost::shared_ptr<void> GetContext() const override;
  void SetContext(const boost::shared_ptr<void>& context) override;
  void HoldReading() override;
  void ResumeReading() override;
  void Post(const boost::function<void()>& task) override;
  BudgetCharge TakeFrameCharge() override;

  // Starts reading frames (once).
  void StartReading();
  // Gives the session `ms` (scaled by the core clock) from the start of its
  // reading to deliver its first whole frame, else it is closed. Before
  // StartReading.
  void SetFirstFrameDeadline(int ms) { mFirstFrameDeadlineMs = ms; }
  // It has delivered a frame that the frame handler kept. Any thread.
  bool IsEstablished() const { return mEstablished.load(); }
  // What the session-opened handler made of this session. The closed
  // handler runs for an accepted session, never for a refused one, and for
  // one that opened while no opened handler was set only when none is set
  // at its close either, so that opens and closes a server counts pair up.
  enum class Announced { kNoHandler, kAccepted, kRefused };
  void SetAnnounced(Announced announced) { mAnnounced = announced; }
  // Called on the strand once the session has closed.
  boost::function<void(const boost::shared_ptr<SocketSession>&)> mOnClosedInternal;

  // Bytes of outgoing frames not yet taken by the socket (tests).
  size_t GetQueuedWriteBytes() const;
  // The most such bytes at once over the session's life (tests).
  size_t GetPeakQueuedWriteBytes() const;

 private:
  // Why reading stops after the current frame; reading goes on when none is left.
  enum Hold : unsigned { kHeldByReceiver = 1, kHeldByWrites = 2, kHeldByBudget = 4 };

  // ---- strand only ----
  void Pump();  // takes whole frames out of the input while reading is not held
  void ReadSome();
  void GrowBody(size_t needed);
  bool Deliver();  // false when the session closed
  void SetHold(unsigned hold, bool on);
  void HoldForWrites();
  void StartStallTimer();
  void OnStallTimer(const boost::system::error_code& ec);
  void ArmDeadline();
  void DisarmDeadline();
  void WaitWritable();
  void Flush();
  void DoClose();

  // ---- under mWriteMutex ----
  // Sends what the socket takes now; false on a socket error.
  bool SendQueued();

  boost::shared_ptr<IOService> mIO;
  boost::asio::ip::tcp::socket mSocket;
  boost::asio::strand<boost::asio::io_context::executor_type> mStrand;
  boost::shared_ptr<SessionHandlers> mHandlers;
  const uint64_t mID;
  const bool mBudgeted;
  std::string mPeer;

  std::mutex mStateMutex;  // guards mClosed transitions against new posts
  std::atomic<bool> mClosed{false};
  std::atomic<Announced> mAnnounced{Announced::kNoHandler};
  std::atomic<bool> mEstablished{false};
  int mFirstFrameDeadlineMs = 0;  // 0: none; set before reading starts

  // ---- strand only ----
  bool mClosedOnStrand = false;
  bool mReading = false;                   // the read loop has started
  bool mReadPending = false;               // an async read is outstanding
  unsigned mHolds = 0;                     // Hold bits
  boost::shared_ptr<SocketSession> mSelf;  // keeps a session with nothing pending (held) alive
  std::vector<char> mInput;                // bytes read and not yet taken: [mInputBegin, mInputEnd)
  size_t mInputBegin = 0;
  size_t mInputEnd = 0;
  bool mHaveHeader = false;  // the current frame's length is known
  bool mGranted = false;     // and taken from the budget
  uint32_t mBodyLength = 0;
  size_t mFootprint = 0;  // what the current frame is charged for
  std::string mBody;
  BudgetCharge mFrameCharge;  // the current frame's footprint, while it is read and delivered
  boost::asio::steady_timer mStallTimer;
  uint64_t mWrittenAtStall = 0;
  boost::asio::steady_timer mDeadlineTimer;
  uint64_t mDeadlineArmed = 0;  // the current arming's number; 0 while disarmed
  uint64_t mDeadlineArmings = 0;

  // ---- under mWriteMutex ----
  mutable std::mutex mWriteMutex;
  bool mSocketClosed = false;
  std::deque<std::string> mOut;  // whole frames; the first may be partly sent
  size_t mOutOffset = 0;         // bytes of mOut.front() already sent
  size_t mOutBytes = 0;          // bytes of mOut not yet sent
  size_t mPeakOutBytes = 0;
  uint64_t mWritten = 0;  // bytes the socket has taken over the session's life
  bool mWaitingWritable = false;
  bool mWriteHoldAsked = false;

  mutable std::mutex mContextMutex;
  boost::shared_ptr<void> mContext;
};

}  // namespace detail
}  // namespace tovtransport
