// File and folder objects named by UTF-16 paths.
#pragma once
#include <string>

namespace tovcore {
namespace filesupport {

class Dir;

class File {
 public:
  File() = default;
  explicit File(const std::u16string& path) : mPath(path) {}
  // The name inside the folder: folder + "/" + name, as given (an empty
  // folder gives the name alone, a folder ending in "/" adds none; "." and
  // ".." are left to the OS).
  File(const Dir& folder, const std::u16string& name);
  const std::u16string& GetFullPath() const { return mPath; }
  std::string GetFullPathUTF8() const;
  bool IsEmpty() const { return mPath.empty(); }
  // The extension of the last path element, with its dot when `withDot`
  // ("" when there is none).
  std::u16string GetExtension(bool withDot) const;
  // The last path element.
  std::u16string GetName() const;
  // The last path element without its extension.
  std::u16string GetTitle() const;
  // The folder holding this file ("" for a bare name).
  File GetParent() const;
  // This folder joined with a relative path.
  File Append(const std::u16string& relative) const;
  bool Exists() const;
  bool IsFolder() const;
  // Whether a plain file is there (not a folder, device or pipe).
  bool IsRegularFile() const;

 private:
  std::u16string mPath;
};

// Files are equal when their paths are.
inline bool operator==(const File& a, const File& b) { return a.GetFullPath() == b.GetFullPath(); }
inline bool operator!=(const File& a, const File& b) { return !(a == b); }

}  // namespace filesupport
}  // namespace tovcore
