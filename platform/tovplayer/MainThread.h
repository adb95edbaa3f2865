// The player framework's start-up and its main-thread call queue.
//
// The framework's "main thread" is a thread of its own ("tovplayer main
// thread"), not the host's registered main thread: signals the framework
// delivers there (source ready, stream ready, stream stopped, the players'
// signals and errors) must never wait for a host event loop, and code that
// stops a stream or a player may block on the host's thread without
// deadlocking against a signal that is already queued.
#pragma once
#include <boost/function.hpp>

namespace tovplayer {

// Starts the framework (its main-thread queue). True when it started now,
// false when it was already running. The arguments are accepted for the
// callers' sake and not used.
bool Initialize(bool useHardware = false, bool verbose = false);
// Runs what is queued on the main thread, then stops it, and stops the
// audio device. Calls made later start them again.
void Terminate();

class MainThread {
 public:
  // Queues `fn` to run on the framework's main thread, after what is queued
  // already. A call that throws is traced and the thread goes on.
  static void CallFunction(const boost::function<void()>& fn);
  // True on the framework's main thread.
  static bool IsCurrentThread();
  // Blocks until every call queued so far has run (returns at once on the
  // main thread itself). Tests use it to make signal delivery deterministic.
  static void WaitForAll();
};

}  // namespace tovplayer
