// The message registrar: which handler answers a message name.
//
// Registrations of one name stack: a newer one answers while it is there,
// and an older one answers again once the newer goes. Each registration is
// tagged with its owner (the object whose member the handler calls), and
// UnRegister by an owner takes away only that owner's newest registration,
// so a replaced server that goes away never silences its successor.
// UnRegister returns only once no dispatch to the removed handler is
// running (other than one on the calling thread itself), so a handler never
// runs on an object that is being destroyed.
#pragma once
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "tovmarshal/MessageHandlerBase.h"

namespace tovmarshal {

// Instance() is the process's; a test or a stand-in server may own its own
// (a member). Any thread registers, unregisters and acquires; mMutex guards
// the names and the running-dispatch counts of their entries, and mIdle
// wakes an UnRegister waiting for a removed handler's dispatches to end.
class MessageRegistrar {
 public:
  // The process-wide registrar, which RPC servers use unless given another.
  static MessageRegistrar& Instance();

  MessageRegistrar() = default;
  MessageRegistrar(const MessageRegistrar&) = delete;
  MessageRegistrar& operator=(const MessageRegistrar&) = delete;

  // A null handler is ignored.
  void Register(const char* name, const MessageHandlerPtr& handler, const void* owner = nullptr);
  // Removes the newest registration of `name` made by `owner` (nothing when
  // it has none), then waits for its running dispatches.
  void UnRegister(const char* name, const void* owner = nullptr);
  bool IsRegistered(const std::string& name) const;

  struct Entry;
  // A running dispatch: keeps the handler from being unregistered
  // underneath it. Empty when no handler has the name.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease();
    explicit operator bool() const { return mEntry != nullptr; }
    const MessageHandlerBase* operator->() const;

   private:
    friend class MessageRegistrar;
    Lease(MessageRegistrar* registrar, const boost::shared_ptr<Entry>& entry);
    MessageRegistrar* mRegistrar = nullptr;
    boost::shared_ptr<Entry> mEntry;
  };
  // Use the lease on the thread that acquired it.
  Lease Acquire(const std::string& name);

 private:
  void Release(const boost::shared_ptr<Entry>& entry);

  mutable std::mutex mMutex;
  std::condition_variable mIdle;
  std::map<std::string, std::vector<boost::shared_ptr<Entry>>> mNames;
};

}  // namespace tovmarshal
