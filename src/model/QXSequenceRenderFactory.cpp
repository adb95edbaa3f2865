#include "model/QXSequenceRenderFactory.h"

#include <mutex>

namespace Vistarix {

namespace {
// Never destroyed, so a factory installed at load is found at exit too.
std::mutex& FactoryMutex() {
  static std::mutex& m = *new std::mutex;
  return m;
}
boost::shared_ptr<QXSequenceRenderFactory>& FactorySlot() {
  static boost::shared_ptr<QXSequenceRenderFactory>& slot = *new boost::shared_ptr<QXSequenceRenderFactory>;
  return slot;
}
}  // namespace

void QXSequenceRenderFactory::Install(const boost::shared_ptr<QXSequenceRenderFactory>& factory) {
  boost::shared_ptr<QXSequenceRenderFactory> old = factory;
  std::lock_guard<std::mutex> lock(FactoryMutex());
  old.swap(FactorySlot());
}

boost::shared_ptr<QXSequenceRenderFactory> QXSequenceRenderFactory::Get() {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  return FactorySlot();
}

}  // namespace Vistarix
