// Shared binary data of the media link's process coordination: a block of
// memory (a frame, an audio block) that may live in another process and is
// mapped into this one on demand.
#pragma once
#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "tovcore/Guid.h"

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

// A block this process fills and then hands to a peer
// (PutCompletedBinaryData). Its identifier names the shared-memory object
// that a peer opens.
class WritableBinaryReference : public BinaryReference {
 public:
  virtual const tovcore::utility::Guid& GetIdentifier() const = 0;
};
using WritableBinaryReferencePtr = boost::shared_ptr<WritableBinaryReference>;

}  // namespace processcoordination
