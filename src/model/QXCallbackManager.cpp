#include "model/QXCallbackManager.h"

#include "base/QXNotify.h"

#include <boost/bind/bind.hpp>

#include "base/KroffTypes.h"
#include "base/SessionServices.h"
#include "tovcore/Guid.h"

namespace Vistarix {

QXCallbackManager& QXCallbackManager::Instance() {
  static QXCallbackManager* const sInstance = new QXCallbackManager;
  return *sInstance;
}

QXCallbackManager& QXCallbackManager::sQXCallbackManager = QXCallbackManager::Instance();

_QXGUID QXCallbackManager::RegisterProc(QXNotifyProc proc, void* refCon, bool timeout, const _QXGUID* guid) {
  // The session executor is fetched before the registry's lock is taken and
  // posted to after it is released, so the registry's lock is never held
  // while the session's is taken.
  tovcore::threads::AsyncThreadedExecutorPtr executor;
  if (timeout && proc) executor = GetSessionExecutor();

  const _QXGUID key = guid ? *guid : ConvertGUID(tovcore::utility::Guid::CreateUnique());
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    generation = ++mNextGeneration;
    CallbackDataStruct& entry = mCallbacks[key];
    entry.proc = proc;
    entry.refCon = refCon;
    entry.generation = generation;
  }
  // The task re-checks key and generation, so posting after the lock makes
  // no difference to what the host sees.
  if (executor) executor->Post(boost::bind(&QXCallbackManager::TimeoutMethod, this, key, generation), kTimeoutMs);
  return key;
}

bool QXCallbackManager::Take(const _QXGUID& key, bool erase, CallbackDataStruct& out) {
  std::lock_guard<std::mutex> lock(mMutex);
  auto it = mCallbacks.find(key);
  if (it == mCallbacks.end()) return false;
  out = it->second;
  if (erase) mCallbacks.erase(it);
  return true;
}

void QXCallbackManager::Notify(_QXGUID key, _QXResult& record, QXStatusEnum status) {
  CallbackDataStruct entry;
  if (!Take(key, false, entry) || !entry.proc) return;
  record.refCon = entry.refCon;
  record.status = uint32_t(status);  // the record and the argument always agree
  CallHost(entry.proc, record);
}

bool QXCallbackManager::NotifyAndUnregisterProc(_QXGUID key, _QXResult& record, QXStatusEnum status) {
  CallbackDataStruct entry;
  if (!Take(key, true, entry) || !entry.proc) return false;
  record.refCon = entry.refCon;
  record.status = uint32_t(status);
  CallHost(entry.proc, record);
  return true;
}

void QXCallbackManager::UnregisterProc(_QXGUID key) {
  std::lock_guard<std::mutex> lock(mMutex);
  mCallbacks.erase(key);
}

bool QXCallbackManager::GUIDExists(_QXGUID key) {
  std::lock_guard<std::mutex> lock(mMutex);
  return mCallbacks.count(key) != 0;
}

void QXCallbackManager::TimeoutMethod(_QXGUID key, uint64_t generation) {
  CallbackDataStruct entry;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mCallbacks.find(key);
    if (it == mCallbacks.end() || it->second.generation != generation) return;
    entry = it->second;
    mCallbacks.erase(it);
  }
  if (!entry.proc) return;
  _QXResult record = MakeResult(kQXOffline, kQXSenderSession);
  record.refCon = entry.refCon;
  CallHost(entry.proc, record);
}

}  // namespace Vistarix
