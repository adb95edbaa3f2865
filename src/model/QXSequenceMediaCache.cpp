#include "model/QXSequenceMediaCache.h"

#include <mutex>

namespace Vistarix {
namespace {

struct FactorySlot {
  std::mutex mutex;
  QXSequenceMediaCache::Factory factory;
};

// Made on first use, so that an installer that runs while the library loads
// finds it whatever the order of static initialisation; never destroyed.
FactorySlot& Slot() {
  static FactorySlot* s = new FactorySlot;
  return *s;
}

}  // namespace

void QXSequenceMediaCache::SetFactory(const Factory& factory) {
  std::lock_guard<std::mutex> lock(Slot().mutex);
  Slot().factory = factory;
}

boost::shared_ptr<QXSequenceMediaCache> QXSequenceMediaCache::Create() {
  Factory factory;
  {
    std::lock_guard<std::mutex> lock(Slot().mutex);
    factory = Slot().factory;
  }
  return factory ? factory() : boost::shared_ptr<QXSequenceMediaCache>();
}

}  // namespace Vistarix
