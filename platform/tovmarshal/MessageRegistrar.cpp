#include "tovmarshal/MessageRegistrar.h"

#include <algorithm>

namespace tovmarshal {

struct MessageRegistrar::Entry {
  MessageHandlerPtr handler;
  const void* owner = nullptr;
  int running = 0;  // dispatches in progress, under the registrar's mutex
};

namespace {
// The dispatches running on this thread, innermost last.
thread_local std::vector<const MessageRegistrar::Entry*> tRunning;

int RunningOnThisThread(const MessageRegistrar::Entry* entry) {
  return static_cast<int>(std::count(tRunning.begin(), tRunning.end(), entry));
}
}  // namespace

MessageRegistrar& MessageRegistrar::Instance() {
  // Never destroyed: handler objects may unregister during static destruction.
  static MessageRegistrar* registrar = new MessageRegistrar();
  return *registrar;
}

void MessageRegistrar::Register(const char* name, const MessageHandlerPtr& handler, const void* owner) {
  if (!name || !handler) return;
  auto entry = boost::make_shared<Entry>();
  entry->handler = handler;
  entry->owner = owner;
  std::lock_guard<std::mutex> lock(mMutex);
  mNames[name].push_back(entry);
}

void MessageRegistrar::UnRegister(const char* name, const void* owner) {
  if (!name) return;
  std::unique_lock<std::mutex> lock(mMutex);
  auto found = mNames.find(name);
  if (found == mNames.end()) return;
  auto& stack = found->second;
  auto it = std::find_if(stack.rbegin(), stack.rend(), [owner](const auto& e) { return e->owner == owner; });
  if (it == stack.rend()) return;
  boost::shared_ptr<Entry> entry = *it;
  stack.erase(std::next(it).base());
  if (stack.empty()) mNames.erase(found);
  const int own = RunningOnThisThread(entry.get());
  mIdle.wait(lock, [&] { return entry->running <= own; });
  lock.unlock();
  // The handler goes with the last reference to its entry: here, or when a
  // dispatch on this very thread ends.
}

bool MessageRegistrar::IsRegistered(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mNames.count(name) != 0;
}

MessageRegistrar::Lease MessageRegistrar::Acquire(const std::string& name) {
  std::lock_guard<std::mutex> lock(mMutex);
  auto found = mNames.find(name);
  if (found == mNames.end() || found->second.empty()) return Lease();
  const boost::shared_ptr<Entry>& entry = found->second.back();
  ++entry->running;
  return Lease(this, entry);
}

void MessageRegistrar::Release(const boost::shared_ptr<Entry>& entry) {
  std::lock_guard<std::mutex> lock(mMutex);
  --entry->running;
  mIdle.notify_all();
}

MessageRegistrar::Lease::Lease(MessageRegistrar* registrar, const boost::shared_ptr<Entry>& entry)
    : mRegistrar(registrar), mEntry(entry) {
  tRunning.push_back(mEntry.get());
}

MessageRegistrar::Lease::Lease(Lease&& other) noexcept : mRegistrar(other.mRegistrar), mEntry(std::move(other.mEntry)) {
  other.mRegistrar = nullptr;
}

MessageRegistrar::Lease::~Lease() {
  if (!mEntry) return;
  auto it = std::find(tRunning.rbegin(), tRunning.rend(), mEntry.get());
  if (it != tRunning.rend()) tRunning.erase(std::next(it).base());
  mRegistrar->Release(mEntry);
}

const MessageHandlerBase* MessageRegistrar::Lease::operator->() const {
  // Kept by the entry until UnRegister has seen this dispatch end.
  return mEntry->handler.get();
}

}  // namespace tovmarshal
