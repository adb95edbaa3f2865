/*
 * Stores one replaceable set of hooks and answers lookups from a private copy of it, so a hook
 * being called stays alive even if SetExportServices replaces the set meanwhile.
 */
#include "link/ExportServices.h"

#include <mutex>

namespace Vistarix {
namespace {

std::mutex& Mutex() {
  // Never deleted, so lookups during static destruction still find it.
  static auto* m = new std::mutex;
  return *m;
}
ExportServices& Slots() {
  static auto* s = new ExportServices;
  return *s;
}
ExportServices Copy() {
  std::lock_guard<std::mutex> lock(Mutex());
  return Slots();
}

}  // namespace

void SetExportServices(const ExportServices& services) {
  std::lock_guard<std::mutex> lock(Mutex());
  Slots() = services;
}

bool FindEncoderType(const _QXGUID& format, corvane::EncoderType& type) {
  ExportServices s = Copy();
  return s.encoderType && s.encoderType(format, type);
}

corvane::PointProduct GetExportHostKind() {
  ExportServices s = Copy();
  return s.hostKind ? s.hostKind() : 0;
}

}  // namespace Vistarix
