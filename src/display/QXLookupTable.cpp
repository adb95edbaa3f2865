/*
 * Builds the identity colour table and gives each lookup its own copy of a table, that one or the
 * caller's.
 */
#include "display/QXLookupTable.h"

#include <algorithm>
#include <cmath>

namespace Vistarix {

std::vector<uint8_t> QXLookupTableU8::IdentityTable() {
  std::vector<uint8_t> t(kBytes);
  // Index 7 gives 7 / 14 x 255 = 127.5, rounded to 128; 14 and 15 both give 255.
  auto level = [](int i) { return uint8_t(std::lround(std::min(i, 14) / 14.0 * 255.0)); };
  size_t o = 0;
  for (int b = 0; b < kCells; ++b)
    for (int g = 0; g < kCells; ++g)
      for (int r = 0; r < kCells; ++r) {
        t[o++] = level(b);
        t[o++] = level(g);
        t[o++] = level(r);
        t[o++] = 255;
      }
  return t;
}

QXLookupTableU8::QXLookupTableU8() : mTable(IdentityTable()) {}

QXLookupTableU8::QXLookupTableU8(const std::vector<uint8_t>& table) : mTable(table) {
  // Short tables are padded with zeros, long ones cut.
  mTable.resize(kBytes, 0);
}

}  // namespace Vistarix
