// The consumer's opening of a block by its request GUID, when another
// process wrote the objects: the request's object (a block, a generation
// error or a forward) and the object a forward may name.
//
// Input: one flag byte, a 2-byte length of the request object's bytes, the
// request object's bytes, then the second object's bytes. Flag bit 0 makes
// the request object's target field name the second object, so forwards
// are reached without guessing a GUID. Flag bit 1 opens through a frame
// consumer's receiver instead, twice, so that an object it keeps is
// checked again from where it was kept.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "corvane/ProcessCoordination.h"

namespace {

namespace pc = processcoordination;
using tovcore::utility::Guid;

constexpr size_t kMaxFuzzBytes = 1 << 16;

void Write(const Guid& id, std::vector<uint8_t> bytes) {
  const std::string name = pc::SharedObjectName(id);
  const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  if (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    (void)written;
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > kMaxFuzzBytes) return 0;
  const uint8_t flags = data[0];
  size_t first = size_t(data[1]) | size_t(data[2]) << 8;
  data += 3;
  size -= 3;
  if (first > size) first = size;
  static const Guid request = Guid::CreateUnique(), target = Guid::CreateUnique();
  std::vector<uint8_t> a(data, data + first), b(data + first, data + size);
  if ((flags & 1) && a.size() >= 40) std::memcpy(a.data() + 24, &target, 16);
  Write(request, a);
  Write(target, b);
  int32_t error = 0;
  std::string why;
  // An accepted block's payload lies inside the object that held it.
  auto check = [&](const pc::BinaryReferencePtr& block) {
    if (!block) return;
    const size_t held = std::max(a.size(), b.size());
    if (block->Size() + pc::kBinaryDataHeaderBytes > held) __builtin_trap();
    const auto* p = static_cast<const volatile uint8_t*>(block->MapIntoCurrentProcess());
    if (block->Size()) (void)p[block->Size() - 1];
  };
  if (flags & 2) {
    pc::BinaryDataReceiver receiver;
    bool kept = false;
    check(receiver.OpenCompleted(request, &kept, &error, &why));
    // The producer names the kept object again under the same request.
    Write(request, a);
    check(receiver.OpenCompleted(request, &kept, &error, &why));
  } else {
    check(pc::OpenCompletedBinaryData(request, &error, &why));
  }
  ::shm_unlink(pc::SharedObjectName(request).c_str());
  ::shm_unlink(pc::SharedObjectName(target).c_str());
  return 0;
}
