// The description of a shared binary block that a peer hands over with a
// direct render request.
#pragma once
#include <cstdint>
#include <string>

namespace corvanemanager {
namespace processcoordinationprotocol {

struct BinaryReferenceDescription {
  int32_t mResult = 0;
  std::string mFileName;  // 8-bit text, every byte as received
  // Bytes, as the peer states it; not checked against anything.
  uint64_t mSize = 0;
};

}  // namespace processcoordinationprotocol
}  // namespace corvanemanager
