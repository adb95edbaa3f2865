#include "tovtransport/TCPSocketTable.h"

#include <arpa/inet.h>

#include <cstdio>
#include <memory>

namespace tovtransport {
namespace {

using boost::asio::ip::tcp;

// The table prints an address as the hexadecimal of its four bytes in
// network order read as one native integer.
boost::asio::ip::address_v4 TableAddress(unsigned int printed) {
  const uint32_t networkOrder = static_cast<uint32_t>(printed);
  return boost::asio::ip::address_v4(ntohl(networkOrder));
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

// Calls `row` with each parsed row until it returns true; false when the
// table cannot be opened.
template <class F>
bool ForEachRow(const char* path, F&& row) {
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path, "re"));
  if (!file) return false;
  // Large reads: the kernel prints the table a read at a time, and a row
  // can slip through between two reads while sockets come and go.
  std::setvbuf(file.get(), nullptr, _IOFBF, 256 * 1024);
  char line[512];
  TCPSocketTable::Row parsed;
  while (std::fgets(line, sizeof line, file.get())) {
    if (TCPSocketTable::ParseLine(line, parsed) && row(parsed)) break;
  }
  return true;
}

}  // namespace

bool TCPSocketTable::ParseLine(const char* line, Row& row) {
  unsigned int localAddress = 0, localPort = 0, remoteAddress = 0, remotePort = 0, state = 0, uid = 0;
  unsigned long inode = 0;
  // sl  local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
  const int fields = std::sscanf(line, " %*u: %8X:%4X %8X:%4X %2X %*X:%*X %*X:%*X %*X %u %*d %lu", &localAddress,
                                 &localPort, &remoteAddress, &remotePort, &state, &uid, &inode);
  if (fields != 7 || localPort > 0xFFFF || remotePort > 0xFFFF) return false;
  row.local = tcp::endpoint(TableAddress(localAddress), static_cast<uint16_t>(localPort));
  row.remote = tcp::endpoint(TableAddress(remoteAddress), static_cast<uint16_t>(remotePort));
  row.state = static_cast<int>(state);
  row.uid = uid;
  row.inode = inode;
  return true;
}

bool TCPSocketTable::Read(std::vector<Row>& rows, const char* path) {
  rows.clear();
  return ForEachRow(path, [&](const Row& r) {
    rows.push_back(r);
    return false;
  });
}

bool TCPSocketTable::FindOwner(const tcp::endpoint& socketEnd, const tcp::endpoint& peerEnd, uint32_t& uid,
                               const char* path) {
  if (!socketEnd.address().is_v4() || !peerEnd.address().is_v4()) return false;
  // A row missed while the table changed under the reading is looked for
  // again (the table is printed a piece at a time, not as one snapshot).
  for (int attempt = 0; attempt < 3; ++attempt) {
    bool found = false;
    const bool read = ForEachRow(path, [&](const Row& r) {
      if (r.local != socketEnd || r.remote != peerEnd || r.inode == 0) return false;
      uid = r.uid;
      found = true;
      return true;
    });
    if (!read) return false;
    if (found) return true;
  }
  return false;
}

}  // namespace tovtransport
