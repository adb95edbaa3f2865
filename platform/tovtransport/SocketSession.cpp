/*
 * Carries length-prefixed frames over a TCP socket and limits what a slow or greedy peer can make
 * the process hold. Input passes from ReadSome to Pump, which cuts it into frames, and on to
 * Deliver and the handler table; a hold bit stops Pump, and clearing the last one restarts it.
 * Output is first tried on the sender's thread in SendFrame, and the rest is drained on the strand
 * by WaitWritable and Flush. A long outgoing queue holds reading until it has shrunk to half the
 * threshold. Errors, refusals and Close end in DoClose, which takes effect once.
 */
#include "tovtransport/SocketSession.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "tovcore/Clock.h"
#include "tovcore/Trace.h"

namespace tovtransport {

// Writes the length big-endian, the order Pump decodes: 300 becomes the bytes 0, 0, 1, 44. The
// cast keeps 32 bits, so the size must be checked first, as SendFrame does against kMaxFrameBytes.
std::string FrameHeader(size_t payloadBytes) {
  const uint32_t n = static_cast<uint32_t>(payloadBytes);
  std::string header(4, '\0');
  header[0] = static_cast<char>((n >> 24) & 0xFF);
  header[1] = static_cast<char>((n >> 16) & 0xFF);
  header[2] = static_cast<char>((n >> 8) & 0xFF);
  header[3] = static_cast<char>(n & 0xFF);
  return header;
}

namespace detail {
namespace {

std::atomic<uint64_t> sNextSessionID{1};

// The handler tables whose calls run on this thread, innermost last.
thread_local std::vector<const SessionHandlers*> tInsideHandlers;

// Frames gathered into one send.
constexpr size_t kMaxGather = 64;

// Sends the buffers without blocking: the bytes taken (0 when the socket
// takes nothing now), or -1 on a socket error.
ssize_t SendWithoutBlocking(int fd, iovec* buffers, size_t count) {
  // sendmsg gathers header and payload without joining them in memory. MSG_DONTWAIT keeps this
  // call from blocking whatever the socket's mode, and MSG_NOSIGNAL turns a broken connection into
  // an error instead of a SIGPIPE.
  msghdr message{};
  message.msg_iov = buffers;
  message.msg_iovlen = count;
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return n;
    // An interrupted call has taken no bytes, so repeating it with the same buffers sends nothing
    // twice.
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

}  // namespace

// ---------------------------------------------------------------- handlers

SessionHandler SessionHandlers::GetOpened() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mOpened;
}

bool SessionHandlers::HasOpened() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return !mOpened.empty();
}

bool SessionHandlers::HasFrame() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return !mFrame.empty();
}

// Installs the handler under a new epoch, then waits for the calls of older epochs. With two calls
// running in epoch 4, the change makes epoch 5 and waits until the front of mRunning is 5 or
// later, or there is none. Calls that start meanwhile already use the new handler and do not
// prolong the wait.
template <class H>
void SessionHandlers::Set(H SessionHandlers::*member, const H& handler) {
  std::unique_lock<std::mutex> lock(mMutex);
  this->*member = handler;
  const uint64_t changed = ++mEpoch;
  // A call on this thread cannot return before Set does, so waiting for it here would deadlock.
  if (std::find(tInsideHandlers.begin(), tInsideHandlers.end(), this) != tInsideHandlers.end()) return;
  mIdle.wait(lock, [&] { return mRunning.empty() || mRunning.front().first >= changed; });
}

void SessionHandlers::SetOpened(const SessionHandler& handler) { Set(&SessionHandlers::mOpened, handler); }
void SessionHandlers::SetClosed(const SessionHandler& handler) { Set(&SessionHandlers::mClosed, handler); }
void SessionHandlers::SetFrame(const FrameHandler& handler) { Set(&SessionHandlers::mFrame, handler); }

// The returned epoch must be handed back to Leave: mEpoch may have moved on by the time the call
// ends.
uint64_t SessionHandlers::Enter() {
  // Called with mMutex held. Epochs only grow, so the newest is last.
  if (!mRunning.empty() && mRunning.back().first == mEpoch)
    ++mRunning.back().second;
  else
    mRunning.emplace_back(mEpoch, 1);
  return mEpoch;
}

void SessionHandlers::Leave(uint64_t epoch) {
  std::lock_guard<std::mutex> lock(mMutex);
  auto it = std::find_if(mRunning.begin(), mRunning.end(), [epoch](const auto& e) { return e.first == epoch; });
  // An epoch's entry goes with its last call; left at zero, it would stay at the front and block a
  // waiting Set for good.
  if (it != mRunning.end() && --it->second == 0) mRunning.erase(it);
  // Several Set calls may be waiting for different epochs, so all of them are woken to check
  // again.
  mIdle.notify_all();
}

template <class R, class H, class... A>
R SessionHandlers::Call(H SessionHandlers::*member, R ifEmpty, A&&... args) {
  H handler;
  uint64_t epoch = 0;
  {
    // Copying the handler and entering the epoch happen under one lock. A Set therefore either
    // finds this call counted as running or has its new handler picked up here.
    std::lock_guard<std::mutex> lock(mMutex);
    if ((this->*member).empty()) return ifEmpty;
    handler = this->*member;
    epoch = Enter();
  }
  // Leaves the epoch from a destructor, so that a handler that throws is uncounted too and its
  // exception still reaches the caller.
  struct Running {
    SessionHandlers* table;
    uint64_t epoch;
    ~Running() {
      // Searches from the innermost call outwards, so a nested call of the same table removes its
      // own entry and leaves the outer one. std::next(it).base() is the forward iterator to the
      // element that the reverse iterator denotes.
      auto it = std::find(tInsideHandlers.rbegin(), tInsideHandlers.rend(), table);
      if (it != tInsideHandlers.rend()) tInsideHandlers.erase(std::next(it).base());
      table->Leave(epoch);
    }
  } running{this, epoch};
  tInsideHandlers.push_back(this);
  return handler(std::forward<A>(args)...);
}

TransportError SessionHandlers::CallOpened(const SessionPtr& session, TransportError ifEmpty) {
  return Call(&SessionHandlers::mOpened, ifEmpty, session);
}

void SessionHandlers::CallClosed(const SessionPtr& session) {
  // The result is dropped; the error value is there because Call needs something to return when no
  // handler is set.
  Call(&SessionHandlers::mClosed, kTransportError_None, session);
}

bool SessionHandlers::CallFrame(const SessionPtr& session, std::string& payload, bool ifEmpty) {
  return Call(&SessionHandlers::mFrame, ifEmpty, session, payload);
}

void SessionHandlers::SetFootprint(const FrameFootprint& footprint) {
  std::lock_guard<std::mutex> lock(mMutex);
  mFootprint = footprint;
}

size_t SessionHandlers::Footprint(size_t length) const {
  FrameFootprint footprint;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mFootprint.empty()) return length;
    footprint = mFootprint;
  }
  // The function runs on a copy, outside the lock, and can raise the charge but not lower it below
  // the length: for 1000 bytes, an answer of 300 gives 1000 and an answer of 5000 gives 5000.
  return std::max(length, footprint(length));
}

// ---------------------------------------------------------------- session

SocketSession::SocketSession(const boost::shared_ptr<IOService>& io, boost::asio::io_context& context,
                             boost::asio::ip::tcp::socket socket, const boost::shared_ptr<SessionHandlers>& handlers,
                             bool budgeted)
    : mIO(io),
      mSocket(std::move(socket)),
      mStrand(boost::asio::make_strand(context)),
      mHandlers(handlers),
      mID(sNextSessionID++),
      mBudgeted(budgeted),
      mStallTimer(mStrand),
      mDeadlineTimer(mStrand) {
  // A peer may be gone before its session is built; the error-code form then leaves mPeer empty
  // instead of throwing.
  boost::system::error_code ec;
  auto endpoint = mSocket.remote_endpoint(ec);
  if (!ec) mPeer = endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

SocketSession::~SocketSession() {
  boost::system::error_code ec;
  mSocket.close(ec);
}

boost::shared_ptr<void> SocketSession::GetContext() const {
  std::lock_guard<std::mutex> lock(mContextMutex);
  return mContext;
}

void SocketSession::SetContext(const boost::shared_ptr<void>& context) {
  std::lock_guard<std::mutex> lock(mContextMutex);
  mContext = context;
}

size_t SocketSession::GetQueuedWriteBytes() const {
  std::lock_guard<std::mutex> lock(mWriteMutex);
  return mOutBytes;
}

size_t SocketSession::GetPeakQueuedWriteBytes() const {
  std::lock_guard<std::mutex> lock(mWriteMutex);
  return mPeakOutBytes;
}

void SocketSession::StartReading() {
  boost::shared_ptr<SocketSession> self = shared_from_this();
  std::lock_guard<std::mutex> lock(mStateMutex);
  // DoClose sets mClosed under the same mutex, so a post is either made before the session is
  // marked closed or not at all.
  if (mClosed) return;
  boost::asio::post(mStrand, [self] {
    // A second StartReading ends here. The deadline counts from this point, not from the session's
    // construction.
    if (self->mReading || self->mClosedOnStrand) return;
    self->mReading = true;
    self->ArmDeadline();
    self->Pump();
  });
}

void SocketSession::HoldReading() {
  // On the strand the bit is set at once, so Pump sees it before taking the next frame already
  // buffered. From another thread the hold waits its turn on the strand, and frames may still be
  // delivered until then.
  if (mStrand.running_in_this_thread()) {
    mHolds |= kHeldByReceiver;
    return;
  }
  boost::shared_ptr<SocketSession> self = shared_from_this();
  std::lock_guard<std::mutex> lock(mStateMutex);
  if (mClosed) return;
  boost::asio::post(mStrand, [self] { self->SetHold(kHeldByReceiver, true); });
}

void SocketSession::ResumeReading() {
  // Always by a post, even on the strand: a resume asked for while a frame
  // is being handled takes effect once that frame's handler has returned,
  // after any hold it asked for.
  boost::shared_ptr<SocketSession> self = shared_from_this();
  std::lock_guard<std::mutex> lock(mStateMutex);
  if (mClosed) return;
  boost::asio::post(mStrand, [self] { self->SetHold(kHeldByReceiver, false); });
}

// Does not look at mClosed: a task posted to a closed session still runs, and has to cope with
// that.
void SocketSession::Post(const boost::function<void()>& task) { boost::asio::post(mStrand, task); }

BudgetCharge SocketSession::TakeFrameCharge() {
  // Only the frame handler, on the strand, sees a frame being delivered.
  if (!mStrand.running_in_this_thread()) return BudgetCharge();
  // Moving leaves the session's charge at zero bytes, so the Give in Deliver returns nothing and
  // the bytes stay counted until the receiver lets go of the charge.
  return std::move(mFrameCharge);
}

void SocketSession::SetHold(unsigned hold, bool on) {
  // Setting a bit interrupts nothing; Pump looks at the bits before each step of its loop.
  if (on) {
    mHolds |= hold;
    return;
  }
  mHolds &= ~hold;
  // Pump disarmed the deadline for the budget wait, so an unestablished peer gets the full time
  // again.
  if (hold == kHeldByBudget) ArmDeadline();
  // Other reasons may still hold: with bits 1 and 2 set, clearing 2 leaves 1 and reading stays
  // stopped. The mReading test keeps a resume that comes before StartReading from starting the
  // loop early.
  if (mHolds == 0 && mReading && !mClosedOnStrand) Pump();
}

// Cuts the buffered input into frames. Progress is kept in mHaveHeader, mGranted and mBody, so a
// frame may span many reads and a held Pump continues where it stopped. The loop breaks when it
// needs more bytes and returns when it is held or closed.
void SocketSession::Pump() {
  while (!mClosedOnStrand) {
    if (mHolds) {
      // Nothing may be pending to keep a held session alive: it keeps
      // itself until it is resumed or closed.
      mSelf = shared_from_this();
      return;
    }
    if (!mHaveHeader) {
      if (mInputEnd - mInputBegin < 4) break;
      const unsigned char* h = reinterpret_cast<const unsigned char*>(&mInput[mInputBegin]);
      // The bytes are read as unsigned so that values above 127 are not sign-extended, and widened
      // before the shift so that the top byte does not overflow an int.
      const uint32_t length = (uint32_t(h[0]) << 24) | (uint32_t(h[1]) << 16) | (uint32_t(h[2]) << 8) | uint32_t(h[3]);
      mInputBegin += 4;
      // Refused before anything is charged or allocated for the body.
      if (length > kMaxFrameBytes) {
        TOV_TRACE("TovTransport", 2, "frame of " << length << " bytes from " << mPeer << " refused");
        return DoClose();
      }
      mHaveHeader = true;
      mGranted = false;
      mBodyLength = length;
      mFootprint = mBudgeted ? mHandlers->Footprint(length) : length;
      mBody.clear();
    }
    if (!mGranted) {
      if (mBudgeted) {
        // The budget's waiter holds a weak pointer, so a session that closes while it waits is not
        // kept alive by the budget.
        boost::weak_ptr<SocketSession> weak = shared_from_this();
        const bool taken = MemoryBudget::Process().TryTake(mFootprint, [weak] {
          boost::shared_ptr<SocketSession> self = weak.lock();
          if (!self) return;
          std::lock_guard<std::mutex> lock(self->mStateMutex);
          // Posted, not called directly: the callback runs on whichever thread found room, even
          // inside TryTake before it returns false. The strand runs the post after this Pump has
          // set the hold bit, so the wake-up is not lost.
          if (!self->mClosed) boost::asio::post(self->mStrand, [self] { self->SetHold(kHeldByBudget, false); });
        });
        if (!taken) {
          // The wait for room is this process's, not the peer's.
          DisarmDeadline();
          mHolds |= kHeldByBudget;
          // The top of the loop sees the bit and parks the session. After the wake-up mHaveHeader
          // is still set and mGranted is not, so the same frame asks again without its header
          // being parsed twice.
          continue;
        }
        // TryTake has counted these bytes already; the charging constructor would count them a
        // second time.
        mFrameCharge = BudgetCharge::Adopt(MemoryBudget::Process(), mFootprint);
      }
      mGranted = true;
    }
    // With 6 of 10 body bytes in hand and 9 buffered, this takes 4 and leaves 5 for the next
    // frame. A frame of length 0 takes none and is delivered at once.
    const size_t n = std::min<size_t>(mInputEnd - mInputBegin, mBodyLength - mBody.size());
    if (n) {
      if (mBody.size() + n > mBody.capacity()) GrowBody(mBody.size() + n);
      mBody.append(&mInput[mInputBegin], n);
      mInputBegin += n;
    }
    if (mBody.size() < mBodyLength) break;
    mHaveHeader = false;
    // Disarmed before the handler runs, so the handler's own time does not count against the peer.
    DisarmDeadline();
    if (!Deliver()) return;
  }
  if (mClosedOnStrand) return;
  // mSelf may be the last reference; this copy keeps the session until the read has taken its own.
  boost::shared_ptr<SocketSession> self = shared_from_this();
  mSelf.reset();
  // A hold and a resume can both happen while a read is outstanding. A second read would write
  // into the same part of mInput.
  if (!mReadPending) ReadSome();
}

void SocketSession::GrowBody(size_t needed) {
  // Geometrically, as far as the bytes still to come and no further: the
  // string's own growth could double past the frame's length, and what a
  // frame holds is what the budget counted for it.
  const size_t target = std::min<size_t>(mBodyLength, std::max(2 * mBody.capacity(), needed));
  if (target < 2 * mBody.capacity()) {
    std::string exact;
    exact.reserve(target);
    exact.append(mBody);
    mBody.swap(exact);
  } else {
    mBody.reserve(target);
  }
}

void SocketSession::ReadSome() {
  if (mInput.empty()) mInput.resize(kReadChunkBytes);
  // Only a piece of a header can be left over here: move it to the front.
  const size_t left = mInputEnd - mInputBegin;
  if (left && mInputBegin) std::memmove(&mInput[0], &mInput[mInputBegin], left);
  mInputBegin = 0;
  mInputEnd = left;
  mReadPending = true;
  boost::shared_ptr<SocketSession> self = shared_from_this();
  // The handler's copy of self keeps the session alive while the read is pending.
  mSocket.async_read_some(boost::asio::buffer(&mInput[mInputEnd], mInput.size() - mInputEnd),
                          boost::asio::bind_executor(mStrand, [self](const boost::system::error_code& ec, size_t n) {
                            self->mReadPending = false;
                            // The peer's orderly end of stream arrives as an error as well, so a
                            // frame that is only partly read is dropped with the session.
                            if (ec) return self->DoClose();
                            self->mInputEnd += n;
                            self->Pump();
                          }));
}

// Hands over the body by reference, so the handler may take the string's contents. With no handler
// set the frame is dropped and the connection kept; an exception counts as a refusal and closes
// it.
bool SocketSession::Deliver() {
  bool keep = true;
  try {
    keep = mHandlers->CallFrame(shared_from_this(), mBody, true);
  } catch (const std::exception& e) {
    TOV_TRACE("TovTransport", 1, "frame handler failed: " << e.what());
    keep = false;
  } catch (...) {
    TOV_TRACE("TovTransport", 1, "frame handler failed");
    keep = false;
  }
  // Gives the footprint back unless the handler moved it out with TakeFrameCharge.
  mFrameCharge.Give();
  // A large frame's buffer is not kept for the connection's lifetime.
  if (mBody.capacity() > kReadChunkBytes)
    std::string().swap(mBody);
  else
    mBody.clear();
  if (!keep) {
    DoClose();
    return false;
  }
  // Reached by a frame the handler kept; a refused first frame does not establish the session.
  if (!mEstablished) {
    mEstablished = true;
    mFirstFrameDeadlineMs = 0;
  }
  return !mClosedOnStrand;
}

// ---------------------------------------------------------------- first frame

void SocketSession::ArmDeadline() {
  if (mFirstFrameDeadlineMs <= 0 || mEstablished || mClosedOnStrand || mDeadlineArmed) return;
  // Numbers start at 1, which leaves 0 to mean disarmed. The wait compares numbers instead of
  // looking at its error code, so a cancelled wait and a late one are turned away by the same
  // test.
  const uint64_t arming = mDeadlineArmed = ++mDeadlineArmings;
  mDeadlineTimer.expires_after(tovcore::clock::ScaledDelay(mFirstFrameDeadlineMs));
  boost::shared_ptr<SocketSession> self = shared_from_this();
  mDeadlineTimer.async_wait([self, arming](const boost::system::error_code&) {
    // A disarmed or re-armed deadline has a new number: a wait that had
    // fired before it was cancelled finds it changed.
    if (self->mDeadlineArmed != arming || self->mClosedOnStrand || self->mEstablished) return;
    TOV_TRACE("TovTransport", 2,
              "closing " << self->mPeer << ": no whole frame within " << self->mFirstFrameDeadlineMs << " ms");
    self->DoClose();
  });
}

void SocketSession::DisarmDeadline() {
  if (!mDeadlineArmed) return;
  mDeadlineArmed = 0;
  mDeadlineTimer.cancel();
}

// ---------------------------------------------------------------- writing

void SocketSession::SendFrame(const std::string& payload) {
  if (payload.size() > kMaxFrameBytes) {
    // The peer would refuse it and close; refuse it here instead.
    TOV_TRACE("TovTransport", 1, "frame of " << payload.size() << " bytes not sent");
    return;
  }
  const size_t frameBytes = 4 + payload.size();
  // What has to follow is noted in flags and done after the lock is released: HoldForWrites takes
  // mWriteMutex itself and would deadlock under it.
  bool overflow = false, failed = false, wait = false, hold = false;
  {
    std::lock_guard<std::mutex> lock(mWriteMutex);
    if (mSocketClosed) return;
    // Tested before any byte is sent, so an overflow does not leave part of this frame on the
    // wire.
    if (mOutBytes + frameBytes > kMaxQueuedWriteBytes) {
      overflow = true;
    } else {
      const std::string header = FrameHeader(payload.size());
      size_t sent = 0;
      // Sending directly while frames are queued would put this one ahead of them, or in the
      // middle of one partly sent.
      if (mOut.empty()) {
        // Nothing waits before this frame: the socket takes what it can now,
        // on this thread, and only a rest is left to the strand.
        iovec buffers[2] = {{const_cast<char*>(header.data()), 4}, {const_cast<char*>(payload.data()), payload.size()}};
        const ssize_t n = SendWithoutBlocking(mSocket.native_handle(), buffers, payload.empty() ? 1 : 2);
        if (n < 0)
          failed = true;
        else
          sent = size_t(n);
        mWritten += sent;
      }
      if (!failed && sent < frameBytes) {
        std::string frame;
        frame.reserve(frameBytes);
        frame += header;
        frame += payload;
        // If the socket takes 30 of 104 bytes, the whole frame is stored with offset 30 and
        // mOutBytes grows by 74. Behind other frames the offset is left alone, since it belongs to
        // the front one.
        if (mOut.empty()) mOutOffset = sent;
        mOut.push_back(std::move(frame));
        mOutBytes += frameBytes - sent;
        mPeakOutBytes = std::max(mPeakOutBytes, mOutBytes);
        // Both flags make their request once: Flush clears the first when the queue is empty and
        // the second when it has shrunk enough.
        if (!mWaitingWritable) wait = mWaitingWritable = true;
        if (mOutBytes > kWriteHoldBytes && !mWriteHoldAsked) hold = mWriteHoldAsked = true;
      }
    }
  }
  if (overflow) {
    TOV_TRACE("TovTransport", 2,
              "closing " << mPeer << ": it has not taken " << kMaxQueuedWriteBytes << " bytes of answers");
    return Close();
  }
  if (failed) return Close();
  if (!wait && !hold) return;
  if (mStrand.running_in_this_thread()) {
    // An answer sent from the frame handler: the hold takes effect before
    // the next frame already read is delivered. Posted, it would wait for
    // every frame of the read to be handled, and a peer that sends its
    // requests in one go would never be held.
    if (mClosedOnStrand) return;
    if (hold) HoldForWrites();
    if (wait) WaitWritable();
    return;
  }
  boost::shared_ptr<SocketSession> self = shared_from_this();
  std::lock_guard<std::mutex> lock(mStateMutex);
  if (mClosed) return;
  boost::asio::post(mStrand, [self, wait, hold] {
    if (self->mClosedOnStrand) return;
    if (hold) self->HoldForWrites();
    if (wait) self->WaitWritable();
  });
}

// Sends up to kMaxGather frames per call until the queue is empty or the socket is full; both
// count as success.
bool SocketSession::SendQueued() {
  while (!mOut.empty()) {
    iovec buffers[kMaxGather];
    size_t count = 0;
    for (auto it = mOut.begin(); it != mOut.end() && count < kMaxGather; ++it, ++count) {
      const size_t skip = count == 0 ? mOutOffset : 0;
      buffers[count].iov_base = const_cast<char*>(it->data()) + skip;
      buffers[count].iov_len = it->size() - skip;
    }
    ssize_t n = SendWithoutBlocking(mSocket.native_handle(), buffers, count);
    if (n < 0) return false;
    if (n == 0) return true;
    mWritten += size_t(n);
    mOutBytes -= size_t(n);
    size_t taken = size_t(n);
    // Spreads the bytes taken over the frames. With 74 bytes left in the front frame, 50 in the
    // next and 90 taken, the front is removed and the next gets offset 16.
    while (taken) {
      const size_t rest = mOut.front().size() - mOutOffset;
      if (taken < rest) {
        mOutOffset += taken;
        break;
      }
      taken -= rest;
      mOut.pop_front();
      mOutOffset = 0;
    }
  }
  return true;
}

void SocketSession::WaitWritable() {
  boost::shared_ptr<SocketSession> self = shared_from_this();
  mSocket.async_wait(boost::asio::ip::tcp::socket::wait_write,
                     boost::asio::bind_executor(mStrand, [self](const boost::system::error_code& ec) {
                       if (ec) return self->DoClose();
                       self->Flush();
                     }));
}

void SocketSession::Flush() {
  bool ok = true, more = false, release = false;
  {
    std::lock_guard<std::mutex> lock(mWriteMutex);
    if (mSocketClosed) return;
    ok = SendQueued();
    more = !mOut.empty();
    // Cleared under the lock that saw the queue empty, so a SendFrame that queues afterwards asks
    // for a new wait and its bytes are not stranded.
    if (!more) mWaitingWritable = false;
    // Lifting the hold at half the threshold that set it keeps reading from stopping and starting
    // with each frame.
    if (mWriteHoldAsked && mOutBytes <= kWriteHoldBytes / 2) {
      mWriteHoldAsked = false;
      release = true;
    }
  }
  // Outside the lock, because DoClose takes mWriteMutex too.
  if (!ok) return DoClose();
  if (release) {
    mStallTimer.cancel();
    SetHold(kHeldByWrites, false);
  }
  // Lifting the hold may have run Pump and its handlers, which can close the session. While `more`
  // is true mWaitingWritable stayed set, so frames they sent started no second wait.
  if (more && !mClosedOnStrand) WaitWritable();
}

void SocketSession::HoldForWrites() {
  {
    // A Flush that ran since the hold was asked for may have drained the
    // queue and lifted it already.
    std::lock_guard<std::mutex> lock(mWriteMutex);
    if (!mWriteHoldAsked) return;
  }
  SetHold(kHeldByWrites, true);
  StartStallTimer();
}

void SocketSession::StartStallTimer() {
  {
    std::lock_guard<std::mutex> lock(mWriteMutex);
    mWrittenAtStall = mWritten;
  }
  mStallTimer.expires_after(tovcore::clock::ScaledDelay(kWriteStallMs));
  boost::shared_ptr<SocketSession> self = shared_from_this();
  mStallTimer.async_wait([self](const boost::system::error_code& ec) { self->OnStallTimer(ec); });
}

void SocketSession::OnStallTimer(const boost::system::error_code& ec) {
  // The wait may have expired just before Flush cancelled it, so the hold itself is checked as
  // well as the error.
  if (ec || mClosedOnStrand || !(mHolds & kHeldByWrites)) return;
  bool moved = false;
  {
    std::lock_guard<std::mutex> lock(mWriteMutex);
    // A single byte taken counts as progress: 5000 at the start and 5001 now begins another
    // period, while 5000 again closes the session.
    moved = mWritten != mWrittenAtStall;
  }
  if (moved) return StartStallTimer();
  TOV_TRACE("TovTransport", 2,
            "closing " << mPeer << ": it has taken none of its answers for " << kWriteStallMs << " ms");
  DoClose();
}

// ---------------------------------------------------------------- closing

void SocketSession::Close() {
  boost::shared_ptr<SocketSession> self = shared_from_this();
  std::lock_guard<std::mutex> lock(mStateMutex);
  if (mClosed) return;
  boost::asio::post(mStrand, [self] { self->DoClose(); });
}

void SocketSession::DoClose() {
  if (mClosedOnStrand) return;
  // Set before anything else, so that a nested DoClose, or a Pump further up the stack, finds the
  // session closed.
  mClosedOnStrand = true;
  {
    std::lock_guard<std::mutex> lock(mStateMutex);
    mClosed = true;
  }
  {
    // Under the write mutex: no other thread is sending on the socket while
    // it closes, so none can send on a descriptor number reused since.
    std::lock_guard<std::mutex> lock(mWriteMutex);
    mSocketClosed = true;
    mOut.clear();
    mOutBytes = 0;
    boost::system::error_code ec;
    mSocket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    mSocket.close(ec);
  }
  mStallTimer.cancel();
  DisarmDeadline();
  // Giving bytes back can run other sessions' budget callbacks, which lock their mStateMutex; no
  // lock is held here.
  mFrameCharge.Give();
  boost::shared_ptr<SocketSession> self = shared_from_this();
  const Announced announced = mAnnounced;
  const bool report =
      announced == Announced::kAccepted || (announced == Announced::kNoHandler && !mHandlers->HasOpened());
  if (report) {
    // An exception from the handler stops here, so the internal callback below still runs and the
    // session is still released.
    try {
      mHandlers->CallClosed(self);
    } catch (const std::exception& e) {
      TOV_TRACE("TovTransport", 1, "session-closed handler failed: " << e.what());
    } catch (...) {
      TOV_TRACE("TovTransport", 1, "session-closed handler failed");
    }
  }
  if (mOnClosedInternal) {
    // Moved out and cleared first, so that the session no longer holds the callback, or what it
    // captured, once this call is over.
    auto onClosed = std::move(mOnClosedInternal);
    mOnClosedInternal.clear();
    onClosed(self);
  }
  mSelf.reset();  // `self` keeps the session until this returns
}

}  // namespace detail
}  // namespace tovtransport
