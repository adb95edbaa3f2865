// What one export session has published for the encoder, by request GUID:
// when the session is deleted, every block its consumer has not taken is
// unlinked, so a consumer that never reads a block does not keep it in
// shared memory past the session. Each session owns one record, shared
// with its requests still in flight: a block published after the release
// (a render or a remote block that finishes late) is unlinked at once.
//
// Any thread: one mutex guards the list and the released flag, held only
// to change or swap them; blocks are unlinked after it is let go.
#pragma once
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "tovcore/Guid.h"

namespace Vistarix {

class PublishedBlocks {
 public:
  // A block (or generation error) has been published under `request`:
  // kept for the release, or unlinked now when the release has been.
  void Record(const tovcore::utility::Guid& request);
  // Unlinks what was published and nobody took; what comes later is
  // unlinked as it is recorded.
  void Release();
  bool IsReleased() const;
  // Requests recorded and not released (tests).
  size_t Count() const;

 private:
  mutable std::mutex mMutex;
  std::vector<tovcore::utility::Guid> mRequests;
  bool mReleased = false;
};
using PublishedBlocksPtr = std::shared_ptr<PublishedBlocks>;

}  // namespace Vistarix
