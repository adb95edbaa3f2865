// Connects one handler to the signals of many senders, once per sender, and
// disconnects every connection when it goes away.
//
// Owned by its stream (a member). Any thread: mMutex guards the connections;
// the slot runs where a signal is emitted, without it.
#pragma once
#include <map>
#include <mutex>

#include <boost/signals2/connection.hpp>

namespace tovplayer {

template <typename Key, typename Signal, typename Slot>
class SignalBinder {
 public:
  explicit SignalBinder(const Slot& slot) : mSlot(slot) {}
  SignalBinder(const SignalBinder&) = delete;
  SignalBinder& operator=(const SignalBinder&) = delete;
  ~SignalBinder() { DisconnectAll(); }

  // Connects the slot to `signal` under `key`; nothing happens when the key
  // has a connection already.
  void AddConnection(const Key& key, Signal& signal) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mConnections.count(key)) return;
    mConnections.emplace(key, signal.connect(mSlot));
  }

  void DisconnectAll() {
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto& entry : mConnections) entry.second.disconnect();
    mConnections.clear();
  }

  size_t GetConnectionCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mConnections.size();
  }

 private:
  Slot mSlot;
  mutable std::mutex mMutex;
  std::map<Key, boost::signals2::connection> mConnections;
};

}  // namespace tovplayer
