// A folder object named by a UTF-16 path, as link requests name the folder
// of a project to create.
#pragma once
#include <string>

#include "tovcore/File.h"

namespace tovcore {
namespace filesupport {

class Dir {
 public:
  Dir() = default;
  explicit Dir(const std::u16string& path) : mPath(path) {}
  const std::u16string& GetFullPath() const { return mPath; }
  std::string GetFullPathUTF8() const { return File(mPath).GetFullPathUTF8(); }
  bool IsEmpty() const { return mPath.empty(); }
  // Whether a folder exists at the path.
  bool Exists() const { return !mPath.empty() && File(mPath).IsFolder(); }
  bool operator==(const Dir& o) const { return mPath == o.mPath; }
  bool operator!=(const Dir& o) const { return mPath != o.mPath; }

 private:
  std::u16string mPath;
};

}  // namespace filesupport
}  // namespace tovcore
