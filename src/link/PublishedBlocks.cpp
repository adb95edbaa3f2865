/*
 * Keeps the GUIDs of published requests and, for each, either unlinks its block or hands it back
 * to be written again. Recording a request also enters its record in a process-wide list of weak
 * pointers, through which a bare GUID finds the record that holds it. Taking a GUID out of the set
 * under the mutex settles who deals with its block, so a release and a hand-back never both do.
 */
#include "link/PublishedBlocks.h"

#include <vector>

#include "media/KroffVideoFrame.h"

namespace Vistarix {
namespace {

using tovcore::utility::Guid;

void Unlink(const Guid& request) {
  processcoordination::PublishedBinaryData record;
  // A block its consumer opened has lost its name already; this unlinks
  // only what nobody took.
  if (processcoordination::TakePublishedBinaryData(request, record))
    processcoordination::UnlinkBinaryData(record.object);
}

// The records that may hold a request the encoder hands back, weakly.
struct LiveRecords {
  std::mutex mMutex;
  std::vector<std::weak_ptr<PublishedBlocks>> mRecords;

  // Drops expired records on each add, so the list does not grow with sessions long gone.
  void Add(std::weak_ptr<PublishedBlocks> record) {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::weak_ptr<PublishedBlocks>> kept;
    for (const auto& w : mRecords)
      if (!w.expired()) kept.push_back(w);
    kept.push_back(std::move(record));
    mRecords.swap(kept);
  }
  // The shared pointers keep the records alive while the caller walks them with this mutex free.
  std::vector<PublishedBlocksPtr> Copy() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<PublishedBlocksPtr> out;
    for (const auto& w : mRecords)
      if (PublishedBlocksPtr r = w.lock()) out.push_back(r);
    return out;
  }
};
LiveRecords& Live() {
  // Never deleted, so it stays usable during static destruction at exit.
  static auto* live = new LiveRecords;
  return *live;
}

}  // namespace

void PublishedBlocks::Register() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mRegistered) return;
    mRegistered = true;
  }
  std::weak_ptr<PublishedBlocks> self = weak_from_this();
  if (!self.expired()) Live().Add(std::move(self));
}

void PublishedBlocks::Record(const Guid& request) {
  Register();
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // Release sets the flag and swaps the set under this same lock, so a request is either in the
    // swapped set or unlinked below.
    if (!mReleased) {
      mRequests.insert(request);
      return;
    }
  }
  Unlink(request);
}

void PublishedBlocks::Release() {
  std::set<Guid> requests;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mReleased = true;
    requests.swap(mRequests);
  }
  for (const Guid& request : requests) Unlink(request);
}

bool PublishedBlocks::IsReleased() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mReleased;
}

size_t PublishedBlocks::Count() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mRequests.size();
}

bool PublishedBlocks::HandBack(const Guid& request) {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // Of two hand-backs of one GUID, only the first erases it and goes on.
    if (mRequests.erase(request) == 0) return false;
  }
  processcoordination::ReturnPublishedBinaryData(request);
  return true;
}

bool PublishedBlocks::HandBackAnywhere(const Guid& request) {
  for (const PublishedBlocksPtr& record : Live().Copy())
    if (record->HandBack(request)) return true;
  return false;
}

std::unique_ptr<VideoFrame> FrameBlockPool::TakeReturned(const QXVideoFrameInfo& description) {
  processcoordination::WritableBinaryReferencePtr block;
  // Null here leaves the caller to get a new block through Make.
  if (!mPool.GetReturnedBinaryData(VideoFrame::BlockBytesOf(description), block)) return {};
  return std::unique_ptr<VideoFrame>(VideoFrame::Make(description, block));
}

std::unique_ptr<VideoFrame> FrameBlockPool::Make(const QXVideoFrameInfo& description) {
  // Named from a fresh GUID: published, it is found by the request's forward.
  processcoordination::WritableBinaryReferencePtr block;
  if (!mPool.GetWritableBinaryData(VideoFrame::BlockBytesOf(description), Guid::CreateUnique(), block, SIZE_MAX))
    return {};
  return std::unique_ptr<VideoFrame>(VideoFrame::Make(description, block));
}

}  // namespace Vistarix
