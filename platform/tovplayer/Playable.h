// The base of everything the player framework plays: the playable state, the
// transport flags, the time range and the two command rings a player writes
// and the playing side reads.
#pragma once
#include <atomic>
#include <cstdint>

#include <boost/function.hpp>

#include "tovcore/RefCounted.h"
#include "tovplayer/SingleReaderSingleWriterQueue.h"

namespace tovplayer {

// Held through counted references (intrusive). Any thread reads the state,
// the transport flags, the range and the position, all atomic; the two
// rings have one writer (the player's thread) and one reader (the playing
// side), as the ring requires.
class Playable : public tovcore::utility::RefCountedObject {
 public:
  // The playable state: kActive while the playing side runs; any other value
  // ends a stream's loop.
  enum : int32_t { kInactive = 0, kActive = 1 };

  // One scrub request of a player.
  struct ScrubRequest {
    int64_t mPosition = 0;
    int64_t mStart = 0;
    int64_t mEnd = 0;
    int64_t mTime = 0;
    float mSpeed = 1.0f;
    bool mFade = false;
  };

  // Capacity of the command and scrub rings.
  static constexpr int32_t kCommandQueueCapacity = 64;

  Playable();
  ~Playable() override;

  virtual void Activate();
  virtual void Deactivate();
  // Asks to start: the start stays pending until CompleteStart (the player
  // completes it once its streams are ready).
  virtual void Start();
  virtual void Pause();
  virtual void Unpause();
  // Ends a pending start, playing or pause.
  virtual void Stop();
  virtual void StartScrubbing();
  virtual void StopScrubbing();
  // The pending start becomes playing.
  void CompleteStart();

  bool IsStartPending() const { return mStartPending.load() != 0; }
  bool IsPlaying() const { return mPlaying.load() != 0; }
  bool IsPaused() const { return mPaused.load() != 0; }
  bool IsScrubbing() const { return mScrubbing.load() != 0; }
  bool IsStopped() const { return !IsStartPending() && !IsPlaying() && !IsPaused(); }

  virtual void SetLooping(bool looping) { mLooping.store(looping); }
  bool IsLooping() const { return mLooping.load(); }
  // Times are in samples of the playable's time scale.
  virtual void SetStartTime(int64_t t) { mStartTime.store(t); }
  int64_t GetStartTime() const { return mStartTime.load(); }
  virtual void SetEndTime(int64_t t) { mEndTime.store(t); }
  int64_t GetEndTime() const { return mEndTime.load(); }
  virtual void SetLoopBackTime(int64_t t) { mLoopBackTime.store(t); }
  int64_t GetLoopBackTime() const { return mLoopBackTime.load(); }
  virtual void SetStopAtEndTime(bool stop) { mStopAtEndTime.store(stop); }
  bool GetStopAtEndTime() const { return mStopAtEndTime.load(); }
  virtual void SetSpeed(float speed) { mSpeed.store(speed); }
  float GetSpeed() const { return mSpeed.load(); }
  virtual int64_t GetPosition() const { return mPosition.load(); }
  virtual void SetPosition(int64_t position) { mPosition.store(position); }
  // The clock moves on: the position changes without a repositioning (a
  // stream's prefetching carries on where it is).
  void UpdatePosition(int64_t position) { mPosition.store(position); }
  // As UpdatePosition, but only while the position is still `from`; false
  // when a repositioning came first.
  bool AdvancePosition(int64_t from, int64_t to) { return mPosition.compare_exchange_strong(from, to); }

  int32_t GetPlayableState() const { return mPlayableState.load(); }

  // The command ring: the player's thread writes, the playing side runs the
  // commands at its next DispatchCommandQueue. False when the ring is full.
  bool WriteToCommandQueue(const boost::function<void()>& command);
  // Runs every queued command, oldest first; answers how many ran.
  int DispatchCommandQueue();
  bool WriteScrubRequest(const ScrubRequest& request) { return mScrubQueue.Write(request); }
  bool ReadScrubRequest(ScrubRequest& request) { return mScrubQueue.Read(request); }

 protected:
  std::atomic<int32_t> mPlayableState{kInactive};
  std::atomic<int32_t> mStartPending{0};
  std::atomic<int32_t> mPlaying{0};
  std::atomic<int32_t> mPaused{0};
  std::atomic<int32_t> mScrubbing{0};
  std::atomic<bool> mLooping{false};
  std::atomic<bool> mStopAtEndTime{false};
  std::atomic<float> mSpeed{1.0f};
  std::atomic<int64_t> mStartTime{0};
  std::atomic<int64_t> mEndTime{0};
  std::atomic<int64_t> mLoopBackTime{0};
  std::atomic<int64_t> mPosition{0};
  SingleReaderSingleWriterQueue<boost::function<void()>> mCommandQueue{kCommandQueueCapacity};
  SingleReaderSingleWriterQueue<ScrubRequest> mScrubQueue{kCommandQueueCapacity};
};

}  // namespace tovplayer
