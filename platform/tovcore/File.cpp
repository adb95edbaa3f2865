/*
 * Splits and joins UTF-16 paths as plain text around '/' and '.', and asks the OS only in the
 * three existence checks. Those convert the path to UTF-8 and call stat, which follows symbolic
 * links, so a link is judged by its target.
 */
#include "tovcore/File.h"

#include <sys/stat.h>

#include "tovcore/Dir.h"
#include "tovcore/UTF.h"

namespace tovcore {
namespace filesupport {

// A leading "/" in the name is not special here, unlike in Append: "/a" with "/b" gives "/a//b".
File::File(const Dir& folder, const std::u16string& name) {
  const std::u16string& dir = folder.GetFullPath();
  if (dir.empty())
    mPath = name;
  else if (dir.back() == u'/')
    mPath = dir + name;
  else
    mPath = dir + u"/" + name;
}

std::string File::GetFullPathUTF8() const { return UTF16to8(mPath); }

std::u16string File::GetName() const {
  // A path ending in "/" has an empty name.
  size_t slash = mPath.find_last_of(u'/');
  return slash == std::u16string::npos ? mPath : mPath.substr(slash + 1);
}

std::u16string File::GetExtension(bool withDot) const {
  std::u16string name = GetName();
  size_t dot = name.find_last_of(u'.');
  // A leading dot starts a hidden name, not an extension: ".profile" has none, while "a.tar.gz"
  // has ".gz".
  if (dot == std::u16string::npos || dot == 0) return std::u16string();
  return name.substr(withDot ? dot : dot + 1);
}

std::u16string File::GetTitle() const {
  const std::u16string name = GetName();
  return name.substr(0, name.size() - GetExtension(true).size());
}

File File::GetParent() const {
  size_t slash = mPath.find_last_of(u'/');
  if (slash == std::u16string::npos) return File();
  // Keeps the root: the parent of "/a" is "/", not an empty path.
  if (slash == 0) return File(u"/");
  return File(mPath.substr(0, slash));
}

File File::Append(const std::u16string& relative) const {
  if (mPath.empty()) return File(relative);
  // An absolute path replaces this folder instead of being joined to it.
  if (!relative.empty() && relative[0] == u'/') return File(relative);
  if (mPath.back() == u'/') return File(mPath + relative);
  return File(mPath + u"/" + relative);
}

bool File::Exists() const {
  struct stat st;
  return !mPath.empty() && ::stat(GetFullPathUTF8().c_str(), &st) == 0;
}

bool File::IsRegularFile() const {
  struct stat st;
  return !mPath.empty() && ::stat(GetFullPathUTF8().c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool File::IsFolder() const {
  struct stat st;
  return !mPath.empty() && ::stat(GetFullPathUTF8().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace filesupport
}  // namespace tovcore
