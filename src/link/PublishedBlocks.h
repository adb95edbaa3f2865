// What one export session has published for the encoder, by request GUID:
// when the session is deleted, every block its consumer has not taken is
// unlinked, so a consumer that never reads a block does not keep it in
// shared memory past the session. Each session owns one record, shared
// with its requests still in flight: a block published after the release
// (a render or a remote block that finishes late) is unlinked at once.
//
// The encoder hands a frame's block back once it is done with it
// ("ReturnVideoFrame"): the request leaves the record and a block of the
// export's FrameBlockPool is written again for a later frame, so the
// record holds only what the encoder has not finished with.
//
// Any thread: one mutex guards the list and the released flag, held only
// to change or swap them; blocks are unlinked after it is let go. The list
// of live records has a mutex of its own, never held with a record's.
#pragma once
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>

#include <vistarix/VistaroTypes.h>

#include "corvane/ProcessCoordination.h"
#include "tovcore/Guid.h"

namespace Vistarix {

class VideoFrame;

class PublishedBlocks : public std::enable_shared_from_this<PublishedBlocks> {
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

  // The consumer is done with the block of `request`: it leaves the record
  // and its names go; a pool's block is given back to its pool. False for
  // a request this record does not hold (never recorded, handed back
  // already, or released).
  bool HandBack(const tovcore::utility::Guid& request);
  // HandBack at the live record that holds the request; false when none
  // does. What the encoder says is outside input: an unknown request
  // changes nothing.
  static bool HandBackAnywhere(const tovcore::utility::Guid& request);

 private:
  // Makes the record findable by HandBackAnywhere (once; a record not
  // owned by a shared pointer is not).
  void Register();

  mutable std::mutex mMutex;
  std::set<tovcore::utility::Guid> mRequests;
  bool mReleased = false;
  bool mRegistered = false;
};
using PublishedBlocksPtr = std::shared_ptr<PublishedBlocks>;

// The frame blocks of one export's renderer, made once and written again:
// a block the encoder handed back is taken before any new one is made, so
// its pages are mapped and faulted in already on both sides. At most
// kMaxBlocks are kept; past them (an encoder that hands nothing back, one
// that holds many), each frame gets a block of its own as without a pool.
//
// Any thread: the pool has a mutex of its own.
class FrameBlockPool {
 public:
  // The encoder keeps six frames in flight and reads one; the renderer
  // holds a few made ahead and one it draws into.
  static constexpr size_t kMaxBlocks = 12;

  // A frame of the description in a block handed back; null when none is.
  std::unique_ptr<VideoFrame> TakeReturned(const QXVideoFrameInfo& description);
  // A frame of the description in a new block, kept while the pool has
  // room; null when no block can be made.
  std::unique_ptr<VideoFrame> Make(const QXVideoFrameInfo& description);
  // Blocks the pool keeps (tests).
  size_t Count() const { return mPool.ObjectCount(); }

 private:
  processcoordination::BinaryDataPool mPool{kMaxBlocks};
};

}  // namespace Vistarix
