/*
 * Moves the transport flags between stopped, pending, playing and paused, and runs queued commands
 * on the playing side.
 */
#include "tovplayer/Playable.h"

#include <exception>

#include "tovcore/Trace.h"

namespace tovplayer {

Playable::Playable() {
  mCommandQueue.SetDescription(u"command queue");
  mScrubQueue.SetDescription(u"scrub request queue");
}

Playable::~Playable() = default;

void Playable::Activate() { mPlayableState.store(kActive); }
void Playable::Deactivate() { mPlayableState.store(kInactive); }

void Playable::Start() {
  mPaused.store(0);
  mPlaying.store(0);
  mStartPending.store(1);
}

void Playable::CompleteStart() {
  // The exchange consumes the pending flag, so a second call, or one after Stop or Pause, changes
  // nothing.
  if (mStartPending.exchange(0) != 0) mPlaying.store(1);
}

void Playable::Pause() {
  mStartPending.store(0);
  mPlaying.store(0);
  mPaused.store(1);
}

void Playable::Unpause() {
  // Has an effect only after Pause, so it cannot start a stopped playable.
  if (mPaused.exchange(0) != 0) mPlaying.store(1);
}

void Playable::Stop() {
  mStartPending.store(0);
  mPlaying.store(0);
  mPaused.store(0);
}

void Playable::StartScrubbing() { mScrubbing.store(1); }
void Playable::StopScrubbing() { mScrubbing.store(0); }

bool Playable::WriteToCommandQueue(const boost::function<void()>& command) {
  if (!command) return false;
  if (!mCommandQueue.Write(command)) {
    TOV_TRACE("tovplayer", 5, "command queue full, command dropped");
    return false;
  }
  return true;
}

int Playable::DispatchCommandQueue() {
  int ran = 0;
  boost::function<void()> command;
  while (mCommandQueue.Read(command)) {
    try {
      command();
    } catch (const std::exception& e) {
      TOV_TRACE("tovplayer", 3, "command threw: " << e.what());
    } catch (...) {
      TOV_TRACE("tovplayer", 3, "command threw");
    }
    // Lets go of the command's captures at once, so they are not held until another command is
    // read.
    command.clear();
    ++ran;
  }
  return ran;
}

}  // namespace tovplayer
