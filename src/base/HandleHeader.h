// The header of a handle the host holds: the binding header {dispatcher,
// owner} whose address the host passes back, kept apart from its object so
// that it outlives it. The C layer reads a handle's first word before the
// dispatcher can look the handle up; once the object is gone its header
// stays readable, keeps the dispatcher's address and names no owner, so the
// dispatcher's registries refuse the handle without freed memory being read.
//
// A retired header is given to a new object only after very many others
// have retired since (kQuarantine), so a stale handle does not come to name
// a new object. Any thread: the headers' store has a mutex of its own, held
// only to take or retire one.
#pragma once
#include <cstddef>

#include "vistarix/VistaroTypes.h"

namespace Vistarix {

class HandleHeader {
 public:
  // Retired headers that wait before being used again.
  static constexpr size_t kQuarantine = size_t(1) << 20;

  // A header naming `owner`, whose first word is the dispatcher's address.
  explicit HandleHeader(void* owner);
  // Clears the owner word; the header stays readable.
  ~HandleHeader();
  HandleHeader(const HandleHeader&) = delete;
  HandleHeader& operator=(const HandleHeader&) = delete;

  BindingHeader* Get() const { return mHeader; }
  void* GetOwner() const { return mHeader->owner; }

 private:
  BindingHeader* const mHeader;
};

}  // namespace Vistarix
