#include "tovtransport/SocketSession.h"

#include <algorithm>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "tovcore/Trace.h"

namespace tovtransport {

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
}

SocketSession::SocketSession(const boost::shared_ptr<IOService>& io, boost::asio::ip::tcp::socket socket,
                             const boost::shared_ptr<SessionHandlers>& handlers)
    : mIO(io),
      mSocket(std::move(socket)),
      mStrand(boost::asio::make_strand(io->Context())),
      mHandlers(handlers),
      mID(sNextSessionID++) {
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

void SocketSession::StartReading() {
  boost::shared_ptr<SocketSession> self = shared_from_this();
  std::lock_guard<std::mutex> lock(mStateMutex);
  if (mClosed) return;
  boost::asio::post(mStrand, [self] {
    if (self->mReading || self->mClosedOnStrand) return;
    self->mReading = true;
    if (self->mHeld) return self->Park();
    self->ReadHeader();
  });
}

void SocketSession::Park() {
  // No read is pending to keep the session alive while it waits: it keeps
  // itself until it is resumed or closed.
  mParked = true;
  mParkedSelf = shared_from_this();
}

void SocketSession::HoldReading() {
  if (mStrand.running_in_this_thread()) {
    mHeld = true;
    return;
  }
  boost::shared_ptr<SocketSession> self = shared_from_this();
  std::lock_guard<std::mutex> lock(mStateMutex);
  if (mClosed) return;
  boost::asio::post(mStrand, [self] { self->mHeld = true; });
}

void SocketSession::ResumeReading() {
  // Always by a post, even on the strand: a resume asked for while a frame
  // is being handled takes effect once that frame's handler has returned,
  // after any hold it asked for.
  boost::shared_ptr<SocketSession> self = shared_from_this();
  std::lock_guard<std::mutex> lock(mStateMutex);
  if (mClosed) return;
  boost::asio::post(mStrand, [self] {
    self->mHeld = false;
    if (!self->mParked || self->mClosedOnStrand) return;
    self->mParked = false;
    self->mParkedSelf.reset();
    self->ReadHeader();
  });
}

void SocketSession::ContinueReading() {
  if (mClosedOnStrand) return;
  if (mHeld) return Park();
  ReadHeader();
}

void SocketSession::ReadHeader() {
  boost::shared_ptr<SocketSession> self = shared_from_this();
  boost::asio::async_read(
      mSocket, boost::asio::buffer(mHeader, 4),
      boost::asio::bind_executor(mStrand, [self](const boost::system::error_code& ec, size_t) {
        if (ec) return self->DoClose();
        const uint32_t length = (uint32_t(self->mHeader[0]) << 24) | (uint32_t(self->mHeader[1]) << 16) |
                                (uint32_t(self->mHeader[2]) << 8) | uint32_t(self->mHeader[3]);
        if (length > kMaxFrameBytes) {
          TOV_TRACE("TovTransport", 2, "frame of " << length << " bytes from " << self->mPeer << " refused");
          return self->DoClose();
        }
        self->mBodyLength = length;
        self->mBody.clear();
        if (length == 0) return self->DeliverBody();
        self->ReadBodyChunk();
      }));
}

void SocketSession::ReadBodyChunk() {
  const size_t have = mBody.size();
  const size_t want = std::min<size_t>(mBodyLength - have, kReadChunkBytes);
  if (have + want > mBody.capacity()) {
    // Grow geometrically, as far as the bytes still to come and no further.
    mBody.reserve(std::min<size_t>(mBodyLength, std::max(2 * mBody.capacity(), have + want)));
  }
  mBody.resize(have + want);
  boost::shared_ptr<SocketSession> self = shared_from_this();
  boost::asio::async_read(mSocket, boost::asio::buffer(&mBody[have], want),
                          boost::asio::bind_executor(mStrand, [self](const boost::system::error_code& ec, size_t) {
                            if (ec) return self->DoClose();
                            if (self->mBody.size() < self->mBodyLength) return self->ReadBodyChunk();
                            self->DeliverBody();
                          }));
}

void SocketSession::DeliverBody() {
  bool keep = true;
  {
    std::shared_lock<std::shared_mutex> lock(mHandlers->mutex);
    if (mHandlers->frame) {
      SessionPtr session = shared_from_this();
      try {
        keep = mHandlers->frame(session, mBody);
      } catch (const std::exception& e) {
        TOV_TRACE("TovTransport", 1, "frame handler failed: " << e.what());
        keep = false;
      }
    }
  }
  // A large frame's buffer is not kept for the connection's lifetime.
  if (mBody.capacity() > kReadChunkBytes)
    std::string().swap(mBody);
  else
    mBody.clear();
  if (!keep) return DoClose();
  ContinueReading();
}

void SocketSession::SendFrame(const std::string& payload) {
  if (payload.size() > kMaxFrameBytes) {
    // The peer would refuse it and close; refuse it here instead.
    TOV_TRACE("TovTransport", 1, "frame of " << payload.size() << " bytes not sent");
    return;
  }
  std::string frame = FrameHeader(payload.size());
  frame += payload;
  boost::shared_ptr<SocketSession> self = shared_from_this();
  std::lock_guard<std::mutex> lock(mStateMutex);
  if (mClosed) return;
  boost::asio::post(mStrand, [self, frame = std::move(frame)]() mutable {
    if (self->mClosedOnStrand) return;
    self->mWrites.push_back(std::move(frame));
    if (!self->mWriting) self->DoWrite();
  });
}

void SocketSession::DoWrite() {
  mWriting = true;
  boost::shared_ptr<SocketSession> self = shared_from_this();
  boost::asio::async_write(mSocket, boost::asio::buffer(mWrites.front()),
                           boost::asio::bind_executor(mStrand, [self](const boost::system::error_code& ec, size_t) {
                             self->mWriting = false;
                             if (ec) return self->DoClose();
                             self->mWrites.pop_front();
                             if (!self->mWrites.empty() && !self->mClosedOnStrand) self->DoWrite();
                           }));
}

void SocketSession::Close() {
  boost::shared_ptr<SocketSession> self = shared_from_this();
  std::lock_guard<std::mutex> lock(mStateMutex);
  if (mClosed) return;
  boost::asio::post(mStrand, [self] { self->DoClose(); });
}

void SocketSession::DoClose() {
  if (mClosedOnStrand) return;
  mClosedOnStrand = true;
  {
    std::lock_guard<std::mutex> lock(mStateMutex);
    mClosed = true;
  }
  boost::system::error_code ec;
  mSocket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  mSocket.close(ec);
  boost::shared_ptr<SocketSession> self = shared_from_this();
  {
    std::shared_lock<std::shared_mutex> lock(mHandlers->mutex);
    const Announced announced = mAnnounced;
    const bool report =
        announced == Announced::kAccepted || (announced == Announced::kNoHandler && mHandlers->opened.empty());
    if (report && mHandlers->closed) {
      try {
        mHandlers->closed(self);
      } catch (const std::exception& e) {
        TOV_TRACE("TovTransport", 1, "session-closed handler failed: " << e.what());
      }
    }
  }
  if (mOnClosedInternal) {
    auto onClosed = std::move(mOnClosedInternal);
    mOnClosedInternal.clear();
    onClosed(self);
  }
  mParked = false;
  mParkedSelf.reset();  // `self` keeps the session until this returns
}

}  // namespace detail
}  // namespace tovtransport
