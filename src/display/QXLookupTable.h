// The colour lookup the display uploads as its 16 x 16 x 16 lookup texture:
// 16384 bytes, entries of B, G, R, A, the red index varying fastest, then
// green, then blue, with a dirty mark telling whether the table changed since
// it was last uploaded. The player's colour interpolator is handed to the
// device through this interface.
#pragma once
#include <cstdint>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace Vistarix {

class QXLookupTable {
 public:
  static constexpr int kCells = 16;
  static constexpr int kBytes = kCells * kCells * kCells * 4;
  virtual ~QXLookupTable() = default;
  virtual const uint8_t* GetInterpolationTableU8() = 0;
  virtual bool IsDirty() const = 0;
  virtual void SetDirty() = 0;
  virtual void SetClean() = 0;
};
using QXLookupTablePtr = boost::shared_ptr<QXLookupTable>;

// A lookup that owns its table.
class QXLookupTableU8 : public QXLookupTable {
 public:
  // The identity: each component (index clamped to 14) / 14 x 255, rounded; alpha 255.
  QXLookupTableU8();
  explicit QXLookupTableU8(const std::vector<uint8_t>& table);  // kBytes bytes
  const uint8_t* GetInterpolationTableU8() override { return mTable.data(); }
  bool IsDirty() const override { return mDirty; }
  void SetDirty() override { mDirty = true; }
  void SetClean() override { mDirty = false; }
  std::vector<uint8_t>& Table() { return mTable; }

  static std::vector<uint8_t> IdentityTable();

 private:
  std::vector<uint8_t> mTable;
  bool mDirty = true;
};

}  // namespace Vistarix
