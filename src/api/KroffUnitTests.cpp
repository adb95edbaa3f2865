/*
 * Gives the host a static table of named tests that report through its callback.
 */
#include "api/KroffUnitTests.h"

#include <cstdint>

namespace {

void SizeofTest(QXUnitTestReport report) {
  // A wrong size stops the build, so both reports are unconditional.
  static_assert(sizeof(int32_t) == 4 && sizeof(uint32_t) == 4, "fixed-width integers");
  report(1, "QXint32_t is 4 bytes");
  report(1, "QXuint32_t is 4 bytes");
}

// The null pair must stay last: the getter returns no count.
const QXUnitTest sTests[] = {
    {"sizeof", &SizeofTest},
    {nullptr, nullptr},
};

}  // namespace

extern "C" const QXUnitTest* KroffUnitTests_getTests() { return sTests; }
