// A player for clip tests: it records what a bound clip tells it.
#pragma once
#include <atomic>
#include <mutex>
#include <vector>

#include "model/QXBoundPlayer.h"

class ClipTestPlayer : public Vistarix::QXBoundPlayer {
 public:
  bool BindClipToPlayer(Vistarix::QXBaseSequence*, DrawFrameParams*, QXNotifyProc, void*) override { return true; }
  void ApplyNewVideoClipOptions() override {}
  // Statuses may arrive on link threads while the test reads them, hence the lock.
  void PlayNotify(QXStatusEnum status, _QXTime64) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mPlayStatuses.push_back(status);
  }
  void NotifyIfReady(bool) override { ++mReadyNotices; }
  void BindNotify(QXStatusEnum) override {}
  bool SlowCPURendering() override { return mSlow; }

  // Returns a copy made under the lock, so the caller can index it while more statuses arrive.
  std::vector<QXStatusEnum> PlayStatuses() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPlayStatuses;
  }
  // Atomic because tests read it directly, without the lock. It counts over the player's whole
  // life.
  std::atomic<int> mReadyNotices{0};
  bool mSlow = false;

 private:
  std::mutex mMutex;
  std::vector<QXStatusEnum> mPlayStatuses;
};
