// The kernel's table of this network namespace's IPv4 TCP sockets
// (/proc/net/tcp on Linux): the ends of each socket, its state and the user
// that owns it. The transport reads the owner of a connection's other end
// from it, so that a server serves only peers of its own user.
//
// Stateless functions; any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace tovtransport {

class TCPSocketTable {
 public:
  static constexpr int kStateEstablished = 1;
  static constexpr int kStateListening = 10;

  struct Row {
    boost::asio::ip::tcp::endpoint local;
    boost::asio::ip::tcp::endpoint remote;
    int state = 0;
    uint32_t uid = 0;
    // 0 for a socket that no open file holds any more (closed, or in
    // TIME_WAIT): its uid is then not its owner's.
    uint64_t inode = 0;
  };

  // Every row of `path`; false when it cannot be read.
  static bool Read(std::vector<Row>& rows, const char* path = kPath);

  // The user owning the socket whose own end is `socketEnd` and whose
  // other end is `peerEnd`, when such a socket is held open; false when
  // there is none (or the table cannot be read).
  static bool FindOwner(const boost::asio::ip::tcp::endpoint& socketEnd, const boost::asio::ip::tcp::endpoint& peerEnd,
                        uint32_t& uid, const char* path = kPath);

  // Parses one line of the table; false for the heading or a malformed line.
  static bool ParseLine(const char* line, Row& row);

  static constexpr const char* kPath = "/proc/net/tcp";
};

}  // namespace tovtransport
