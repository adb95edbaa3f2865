// A framed TCP connection on its own strand.
#pragma once
#include <atomic>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "tovtransport/IOService.h"
#include "tovtransport/SocketTransport.h"

namespace tovtransport {
namespace detail {

// The handlers a session calls, shared with its server so that a server can
// change them while sessions run.
struct SessionHandlers {
  std::shared_mutex mutex;  // held shared while a handler runs
  SessionHandler opened;
  SessionHandler closed;
  FrameHandler frame;
};

class SocketSession : public Session, public boost::enable_shared_from_this<SocketSession> {
 public:
  SocketSession(const boost::shared_ptr<IOService>& io, boost::asio::ip::tcp::socket socket,
                const boost::shared_ptr<SessionHandlers>& handlers);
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

  // Starts reading frames (once).
  void StartReading();
  // What the session-opened handler made of this session. The closed
  // handler runs for an accepted session, never for a refused one, and for
  // one that opened while no opened handler was set only when none is set
  // at its close either, so that opens and closes a server counts pair up.
  enum class Announced { kNoHandler, kAccepted, kRefused };
  void SetAnnounced(Announced announced) { mAnnounced = announced; }
  // Called on the strand once the session has closed.
  boost::function<void(const boost::shared_ptr<SocketSession>&)> mOnClosedInternal;

 private:
  void ReadHeader();
  void ReadBodyChunk();
  void DeliverBody();
  // After a frame: reads the next header unless reading is held or closed.
  void ContinueReading();
  void Park();
  void DoWrite();
  void DoClose();

  boost::shared_ptr<IOService> mIO;
  boost::asio::ip::tcp::socket mSocket;
  boost::asio::strand<boost::asio::io_context::executor_type> mStrand;
  boost::shared_ptr<SessionHandlers> mHandlers;
  const uint64_t mID;
  std::string mPeer;

  std::mutex mStateMutex;  // guards mClosed transitions against new posts
  std::atomic<bool> mClosed{false};
  std::atomic<Announced> mAnnounced{Announced::kNoHandler};
  bool mClosedOnStrand = false;
  bool mReading = false;                         // the read loop has started (strand only)
  bool mHeld = false;                            // HoldReading asked for a pause (strand only)
  bool mParked = false;                          // the read loop stopped for it; no read is pending
  boost::shared_ptr<SocketSession> mParkedSelf;  // while parked (strand only)
  unsigned char mHeader[4] = {0, 0, 0, 0};
  uint32_t mBodyLength = 0;  // the payload length of the frame being read
  std::string mBody;
  std::deque<std::string> mWrites;  // strand only
  bool mWriting = false;

  mutable std::mutex mContextMutex;
  boost::shared_ptr<void> mContext;
};

}  // namespace detail
}  // namespace tovtransport
