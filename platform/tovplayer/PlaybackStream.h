// The framework's base of every playback stream: the stream thread that runs
// Process(), the gates and locks the stream engine uses, its signals, its time
// base and its play-list data.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>

#include "tovcore/Threads.h"
#include "tovplayer/Playable.h"
#include "tovplayer/PlayList.h"

namespace tovplayer {

// Held through counted references (intrusive). Any thread starts, stops and
// positions it; Process() runs on its stream thread (in manual mode, on
// the owner's). mThreadMutex guards the stream thread, mWakeMutex
// the wake-up request, mPlayListMutex the play-list data and the current
// region; mPrefetchLock and the gates order the consumer against a prefetch
// reset and the stream thread; the time base and the flags are atomic.
class PlaybackStream : public Playable {
 public:
  using Ptr = boost::intrusive_ptr<PlaybackStream>;
  using StreamSignal = boost::signals2::signal<void(Ptr)>;

  // kOwnThread: Start launches the stream thread that calls Process().
  // kManual: nothing is launched; the owner drives the stream (tests run
  // single passes of the loop this way).
  enum ThreadMode { kOwnThread, kManual };

  // The stream thread's name.
  static constexpr const char* kStreamThreadName = "tovplayer stream thread";

  PlaybackStream();
  // The stream thread holds a reference while it runs, so it has ended (or
  // is this very thread, which is then let go) when the stream is destroyed.
  ~PlaybackStream() override;

  // Ends a running stream thread, then: the start is pending, the state is
  // active and, in kOwnThread mode, a new stream thread runs Process().
  // Called on the stream thread itself it does nothing.
  void Start() override;
  // Ends the start, playing or pause and the stream thread; the stream loop
  // leaves at its next pass and the thread is joined (unless this is it).
  void Stop() override;
  void Deactivate() override;

  // Asks the stream to fill its queues now, on the calling thread.
  virtual void PreRoll();
  virtual void PreRollMediaSynchronous() { PreRollMedia(); }
  // Notes that the media is pre-rolled.
  virtual void PreRollMedia() { mPreRolled.store(true); }
  bool IsPreRolled() const { return mPreRolled.load(); }

  // The stream loop, run once by the stream thread; returns when the
  // playable state leaves kActive.
  virtual void Process() = 0;
  virtual void ResetPrefetch(int32_t waitMs, int32_t index);
  // Whether the stream prefetches while the player scrubs.
  virtual bool StartPrefetchForScrubbing() { return false; }

  virtual void SetPlayListData(const PlayListData& data);
  PlayListData GetPlayListData() const;
  virtual void ClearPlayListRegions();
  virtual void SetCurrentPlayListRegion(boost::shared_ptr<PlayListRegion> region);
  boost::shared_ptr<PlayListRegion> GetCurrentPlayListRegion() const;

  // True while a prefetch reset is under way (the prefetch-reset gate is closed).
  bool IsPrefetchResetting() const { return !mPrefetchResetGate.IsOpen(); }
  virtual void SetPrePadMedia(bool prePad) { mPrePadMedia.store(prePad); }
  bool GetPrePadMedia() const { return mPrePadMedia.load(); }
  void SetNotifyOnStop(bool notify) { mNotifyOnStop.store(notify); }
  bool GetNotifyOnStop() const { return mNotifyOnStop.load(); }

  int64_t GetTimeScale() const { return mTimeScale.load(); }
  int64_t GetSampleSize() const { return mSampleSize.load(); }
  int64_t GetDuration() const { return mDuration.load(); }
  // How long, in samples of the time base, a frame takes from the display
  // callback to the screen; the player measures it on every frame shown.
  void SetOutputLatency(int64_t samples) { mOutputLatency.store(samples); }
  int64_t GetOutputLatency() const { return mOutputLatency.load(); }
  // The position at which the current run started.
  int64_t GetActualStartTime() const { return mActualStartTime.load(); }

  // Emitted on the framework's main thread.
  StreamSignal& GetStreamReadySignal() { return mStreamReadySignal; }
  StreamSignal& GetStreamStoppedSignal() { return mStreamStoppedSignal; }

  void SetThreadMode(ThreadMode mode) { mThreadMode = mode; }
  ThreadMode GetThreadMode() const { return mThreadMode; }
  // 1 while the stream loop runs.
  bool IsThreadRunning() const { return mThreadRunning.load() != 0; }
  // Waits until no Process() is running, at most timeoutMs (negative: forever).
  bool WaitForProcessEnd(int timeoutMs) { return mThreadGate.PassThrough(timeoutMs); }

 protected:
  // Sleeps up to ms milliseconds between loop passes; Stop and Deactivate
  // cut the sleep short.
  void WaitForNextPass(int ms);
  // Cuts the stream thread's current wait short; a stream with waits of its
  // own (a pre-roll) adds them.
  virtual void WakeStreamThread();
  void StopStreamThread();
  // Posts the emission of the stream-ready signal to the framework's main
  // thread, with a counted reference that keeps the stream until it ran;
  // nothing while the stream is being destroyed.
  void PostStreamReadySignal();
  // A counted reference to this stream for a call that outlives the caller;
  // empty when the count is already 0 (the stream is being destroyed).
  Ptr TryGetCountedSelf() { return TryAddRef() ? Ptr(this, false) : Ptr(); }

  std::atomic<int64_t> mTimeScale{0};
  std::atomic<int64_t> mSampleSize{0};
  std::atomic<int64_t> mDuration{0};
  std::atomic<int64_t> mOutputLatency{0};
  std::atomic<int64_t> mActualStartTime{0};
  std::atomic<int32_t> mThreadRunning{0};
  std::atomic<bool> mPrePadMedia{true};
  std::atomic<bool> mNotifyOnStop{true};
  std::atomic<bool> mPreRolled{false};
  tovcore::threads::Gate mThreadGate{true};         // closed while Process() runs
  tovcore::threads::Gate mPrefetchResetGate{true};  // closed while a prefetch reset is under way
  std::mutex mPrefetchLock;                         // tried by the consumer, held by ResetPrefetch
  StreamSignal mStreamReadySignal;
  StreamSignal mStreamStoppedSignal;

 private:
  ThreadMode mThreadMode = kOwnThread;
  mutable std::mutex mPlayListMutex;
  PlayListData mPlayListData;
  boost::shared_ptr<PlayListRegion> mCurrentRegion;
  std::mutex mThreadMutex;  // guards mThread
  std::thread mThread;
  std::mutex mWakeMutex;
  std::condition_variable mWake;
  bool mWakeRequested = false;
};

}  // namespace tovplayer
