// The player's frame profile and the performance figures it hands the host.
#include <cstring>

#include "player/QXPlayer.h"
#include "tovcore/Clock.h"

namespace Vistarix {

// The order must match ProfileTestPoint: a point's value picks its stamp, and the label at the
// same index names it.
const char* const QXPlayer::kProfileLabels[4] = {"kProfileNewFrame", "kProfileRender", "kProfileNotify",
                                                 "kProfileDone"};

void QXPlayer::ResetProfileData() {
  std::lock_guard<std::mutex> lock(mProfileMutex);
  mProfileHistory.clear();
  // Clearing the whole record wipes the point count and the labels too, so both are filled in
  // again before the lock is let go.
  std::memset(&mCurrentProfile, 0, sizeof mCurrentProfile);
  mCurrentProfile.numPoints = 4;
  for (int i = 0; i < 4; ++i) mCurrentProfile.labels[i] = kProfileLabels[i];
}

void QXPlayer::SetCurrentProfileFrameNumber(long long frame) {
  std::lock_guard<std::mutex> lock(mProfileMutex);
  mCurrentProfile.frameNumber = frame;
}

void QXPlayer::LogProfileTime(ProfileTestPoint point) {
  if (point < 0 || point >= 4) return;
  // The clock is read before the lock, so a wait for the mutex does not count towards the stamp.
  const uint64_t now = tovcore::clock::NowNanoseconds();
  std::lock_guard<std::mutex> lock(mProfileMutex);
  mCurrentProfile.stamps[point] = int64_t(now);
}

void QXPlayer::PushCurrentProfileStruct() {
  std::lock_guard<std::mutex> lock(mProfileMutex);
  // Bounded: a player left paused with frame updates on must not grow.
  if (mProfileHistory.size() >= kMaxProfileHistory) mProfileHistory.pop_front();
  // The current record is copied, not cleared: a point not logged before the next push carries its
  // old stamp into that record.
  mProfileHistory.push_back(mCurrentProfile);
}

size_t QXPlayer::GetProfileCount() const {
  std::lock_guard<std::mutex> lock(mProfileMutex);
  return mProfileHistory.size();
}

QXProfileFrameStruct QXPlayer::GetProfileData(size_t n) const {
  std::lock_guard<std::mutex> lock(mProfileMutex);
  // An index past the end, such as one taken before a reset, gives a zeroed record.
  return n < mProfileHistory.size() ? mProfileHistory[n] : QXProfileFrameStruct{};
}

void QXPlayer::GetPerformanceData(QXPerformanceData* data) {
  if (!data) return;
  data->framesPresented = mSynchronizer->GetFramesPresented();
  mSynchronizer->DumpDroppedFrames(data);
  if (!data->profileProc) return;
  std::deque<QXProfileFrameStruct> history;
  {
    std::lock_guard<std::mutex> lock(mProfileMutex);
    // The host's procedure runs on a copy, outside the mutex, so it may call the profile methods
    // itself.
    history = mProfileHistory;
  }
  if (history.empty()) return;
  // Stamps become nanoseconds from the first record's first stamp; a stamp
  // that was never taken stays 0.
  const int64_t base = history.front().stamps[0];
  for (size_t i = 0; i < history.size(); ++i) {
    QXProfileFrameStruct copy = history[i];
    // With a base of 5000, stamps of 5000, 5400 and 0 reach the host as 0, 400 and 0.
    for (int64_t& stamp : copy.stamps)
      if (stamp != 0) stamp -= base;
    // The first argument is true only for the last record: three records give false, false, true.
    data->profileProc(i + 1 == history.size(), data->refCon, copy);
  }
}

}  // namespace Vistarix
