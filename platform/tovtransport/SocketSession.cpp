#include "tovtransport/SocketSession.h"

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
    self->ReadHeader();
  });
}

void SocketSession::ReadHeader() {
  boost::shared_ptr<SocketSession> self = shared_from_this();
  boost::asio::async_read(mSocket, boost::asio::buffer(mHeader, 4),
                          boost::asio::bind_executor(mStrand, [self](const boost::system::error_code& ec, size_t) {
                            if (ec) return self->DoClose();
                            const uint32_t length = (uint32_t(self->mHeader[0]) << 24) |
                                                    (uint32_t(self->mHeader[1]) << 16) |
                                                    (uint32_t(self->mHeader[2]) << 8) | uint32_t(self->mHeader[3]);
                            if (length > kMaxFrameBytes) {
                              TOV_TRACE("TovTransport", 2,
                                        "frame of " << length << " bytes from " << self->mPeer << " refused");
                              return self->DoClose();
                            }
                            self->ReadBody(length);
                          }));
}

void SocketSession::ReadBody(uint32_t length) {
  boost::shared_ptr<SocketSession> self = shared_from_this();
  mBody.assign(length, '\0');
  boost::asio::async_read(mSocket, boost::asio::buffer(&mBody[0], length),
                          boost::asio::bind_executor(mStrand, [self](const boost::system::error_code& ec, size_t) {
                            if (ec) return self->DoClose();
                            bool keep = true;
                            {
                              std::shared_lock<std::shared_mutex> lock(self->mHandlers->mutex);
                              if (self->mHandlers->frame) {
                                SessionPtr session = self;
                                try {
                                  keep = self->mHandlers->frame(session, self->mBody);
                                } catch (const std::exception& e) {
                                  TOV_TRACE("TovTransport", 1, "frame handler failed: " << e.what());
                                  keep = false;
                                }
                              }
                            }
                            if (!keep) return self->DoClose();
                            if (!self->mClosedOnStrand) self->ReadHeader();
                          }));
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
    const bool report = announced == Announced::kAccepted ||
                        (announced == Announced::kNoHandler && mHandlers->opened.empty());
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
}

}  // namespace detail
}  // namespace tovtransport
