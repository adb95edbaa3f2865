// Shared binary data of the media link's process coordination: a block of
// memory (a frame, an audio block) that may live in another process and is
// mapped into this one on demand.
#pragma once
#include <cstdint>

#include <boost/shared_ptr.hpp>

namespace processcoordination {

class BinaryReference {
 public:
  virtual ~BinaryReference() = default;
  // Size of the block in bytes.
  virtual uint64_t Size() const = 0;
  // Address of the block in this process; maps it when it is elsewhere.
  virtual void* MapIntoCurrentProcess() = 0;
  // Hands back an address that MapIntoCurrentProcess returned.
  virtual void UnmapFromCurrentProcess(void* address) = 0;
};
using BinaryReferencePtr = boost::shared_ptr<BinaryReference>;

}  // namespace processcoordination
