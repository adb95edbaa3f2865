#include "tovplayer/PlaybackStream.h"

#include <chrono>
#include <exception>

#include "tovcore/Trace.h"
#include "tovplayer/MainThread.h"

namespace tovplayer {

PlaybackStream::PlaybackStream() = default;

PlaybackStream::~PlaybackStream() {
  std::lock_guard<std::mutex> lock(mThreadMutex);
  if (mThread.joinable()) {
    // Only the stream thread itself can drop the last reference while it
    // runs (it holds one); it finishes on its own.
    if (mThread.get_id() == std::this_thread::get_id())
      mThread.detach();
    else
      mThread.join();
  }
}

void PlaybackStream::Start() {
  {
    // The loop cannot wait for its own end, and a second loop beside it
    // would share every queue: a start from the stream thread is refused.
    std::lock_guard<std::mutex> lock(mThreadMutex);
    if (mThread.joinable() && mThread.get_id() == std::this_thread::get_id()) {
      TOV_TRACE("tovplayer", 3, "Start on the stream thread itself is ignored");
      return;
    }
  }
  StopStreamThread();
  Playable::Start();
  mActualStartTime.store(GetPosition());
  mPreRolled.store(false);
  mPlayableState.store(kActive);
  if (mThreadMode != kOwnThread) return;
  std::lock_guard<std::mutex> lock(mThreadMutex);
  {
    std::lock_guard<std::mutex> wake(mWakeMutex);
    mWakeRequested = false;
  }
  // Closed here rather than in the thread, so a caller that waits for the
  // end right after Start cannot slip through before the loop began.
  mThreadGate.Close();
  Ptr self(this);
  mThread = std::thread([self] {
    tovcore::threads::SetCurrentThreadName(kStreamThreadName);
    try {
      self->Process();
    } catch (const std::exception& e) {
      TOV_TRACE("tovplayer", 3, "stream thread: " << e.what());
    } catch (...) {
      TOV_TRACE("tovplayer", 3, "stream thread: unknown exception");
    }
    self->mThreadRunning.store(0);
    self->mThreadGate.Open();
  });
}

void PlaybackStream::Stop() {
  Playable::Stop();
  StopStreamThread();
}

void PlaybackStream::Deactivate() {
  Playable::Deactivate();
  StopStreamThread();
}

void PlaybackStream::StopStreamThread() {
  // The stream thread may hold the last reference: once the loop ends it
  // lets go, so keep the stream alive until this call is done with it.
  Ptr keep = TryGetCountedSelf();
  mPlayableState.store(kInactive);
  WakeStreamThread();
  std::thread finished;
  {
    std::lock_guard<std::mutex> lock(mThreadMutex);
    if (!mThread.joinable()) return;
    if (mThread.get_id() == std::this_thread::get_id()) return;  // the loop ends by itself
    finished.swap(mThread);
  }
  finished.join();
}

void PlaybackStream::PreRoll() { PreRollMediaSynchronous(); }

void PlaybackStream::PostStreamReadySignal() {
  if (Ptr self = TryGetCountedSelf()) MainThread::CallFunction([self] { self->GetStreamReadySignal()(self); });
}

void PlaybackStream::ResetPrefetch(int32_t, int32_t) {}

void PlaybackStream::WaitForNextPass(int ms) {
  std::unique_lock<std::mutex> lock(mWakeMutex);
  if (ms > 0)
    mWake.wait_for(lock, std::chrono::milliseconds(ms),
                   [this] { return mWakeRequested || mPlayableState.load() != kActive; });
  mWakeRequested = false;
}

void PlaybackStream::WakeStreamThread() {
  std::lock_guard<std::mutex> lock(mWakeMutex);
  mWakeRequested = true;
  mWake.notify_all();
}

void PlaybackStream::SetPlayListData(const PlayListData& data) {
  std::lock_guard<std::mutex> lock(mPlayListMutex);
  mPlayListData = data;
}

PlayListData PlaybackStream::GetPlayListData() const {
  std::lock_guard<std::mutex> lock(mPlayListMutex);
  return mPlayListData;
}

void PlaybackStream::ClearPlayListRegions() {
  std::lock_guard<std::mutex> lock(mPlayListMutex);
  mPlayListData = PlayListData();
  mCurrentRegion.reset();
}

void PlaybackStream::SetCurrentPlayListRegion(boost::shared_ptr<PlayListRegion> region) {
  std::lock_guard<std::mutex> lock(mPlayListMutex);
  mCurrentRegion = region;
}

boost::shared_ptr<PlayListRegion> PlaybackStream::GetCurrentPlayListRegion() const {
  std::lock_guard<std::mutex> lock(mPlayListMutex);
  return mCurrentRegion;
}

}  // namespace tovplayer
