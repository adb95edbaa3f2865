#include "link/PublishedBlocks.h"

#include "corvane/ProcessCoordination.h"

namespace Vistarix {
namespace {

void Unlink(const tovcore::utility::Guid& request) {
  processcoordination::PublishedBinaryData record;
  // A block its consumer opened has lost its name already; this unlinks
  // only what nobody took.
  if (processcoordination::TakePublishedBinaryData(request, record))
    processcoordination::UnlinkBinaryData(record.object);
}

}  // namespace

void PublishedBlocks::Record(const tovcore::utility::Guid& request) {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mReleased) {
      mRequests.push_back(request);
      return;
    }
  }
  Unlink(request);
}

void PublishedBlocks::Release() {
  std::vector<tovcore::utility::Guid> requests;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mReleased = true;
    requests.swap(mRequests);
  }
  for (const tovcore::utility::Guid& request : requests) Unlink(request);
}

bool PublishedBlocks::IsReleased() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mReleased;
}

size_t PublishedBlocks::Count() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mRequests.size();
}

}  // namespace Vistarix
