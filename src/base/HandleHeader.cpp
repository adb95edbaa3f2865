#include "base/HandleHeader.h"

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "base/SessionServices.h"

namespace Vistarix {

namespace {

// Headers are made in blocks that are never freed.
class HeaderStore {
 public:
  BindingHeader* Take() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mRetired.size() > HandleHeader::kQuarantine) {
      BindingHeader* header = mRetired.front();
      mRetired.pop_front();
      return header;
    }
    if (mUsed == kBlock || mBlocks.empty()) {
      mBlocks.emplace_back(new BindingHeader[kBlock]);
      mUsed = 0;
    }
    return &mBlocks.back()[mUsed++];
  }
  void Retire(BindingHeader* header) {
    std::lock_guard<std::mutex> lock(mMutex);
    header->owner = nullptr;
    mRetired.push_back(header);
  }

 private:
  static constexpr size_t kBlock = 256;
  std::mutex mMutex;
  std::vector<std::unique_ptr<BindingHeader[]>> mBlocks;
  size_t mUsed = 0;
  std::deque<BindingHeader*> mRetired;
};

HeaderStore& Store() {
  // Never destroyed: objects that go while the process exits still retire
  // their headers, and handles stay readable to the very end.
  static HeaderStore* store = new HeaderStore;
  return *store;
}

}  // namespace

HandleHeader::HandleHeader(void* owner) : mHeader(Store().Take()) {
  mHeader->dispatcher = GetDispatcherAddress();
  mHeader->owner = owner;
}

HandleHeader::~HandleHeader() { Store().Retire(mHeader); }

}  // namespace Vistarix
