// The slideshow reader over memory text, the way a host hands a document in.
// Any input must end in one open notification and no crash, leak or
// undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/rational.hpp>

#include "model/QXSequence.h"

namespace {
constexpr size_t kMaxFuzzBytes = 1 << 20;

int sNotifications = 0;
void Notify(_QXResult*, QXStatusEnum) { ++sNotifications; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxFuzzBytes) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  {
    const auto sequence = Vistarix::QXSequence::Create(boost::rational<long long>(0, 1), &Notify, nullptr);
    const int before = sNotifications;
    sequence->CreateSequenceFromMemory(text.c_str(), uint32_t(size));
    Vistarix::QXBaseSequence::GetSequenceExecutor()->WaitForAll();
    if (sNotifications != before + 1) __builtin_trap();
  }
  return 0;
}
