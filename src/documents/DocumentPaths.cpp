#include "documents/DocumentPaths.h"

#include <algorithm>
#include <vector>

#include "base/KroffTypes.h"
#include "base/QXNotify.h"
#include "model/QXCallbackManager.h"
#include "tovcore/Dir.h"
#include "tovcore/UTF.h"

namespace Vistarix {

namespace {
using tovcore::filesupport::Dir;
using tovcore::filesupport::File;

const std::u16string kUp = u"../";

std::u16string Slashes(std::u16string text) {
  std::replace(text.begin(), text.end(), u'\\', u'/');
  return text;
}

// The folder of the document: its full path cut before the last "/",
// collapsed. A bare name has no folder (the working directory); a file in
// the root has the root.
std::u16string DocumentFolder(const File& document) {
  const std::u16string full = Slashes(document.GetFullPath());
  const size_t slash = full.find_last_of(u'/');
  if (slash == std::u16string::npos) return std::u16string();
  if (slash == 0) return u"/";
  return RemoveDoubleDotsFromPath(full.substr(0, slash));
}

// The folder one level up. The root stays the root; a relative folder that
// is already the working directory, or ends in "..", climbs by "..".
std::u16string Climb(const std::u16string& folder) {
  if (folder.empty()) return u"..";
  if (folder == u"/") return folder;
  const size_t slash = folder.find_last_of(u'/');
  const std::u16string last = slash == std::u16string::npos ? folder : folder.substr(slash + 1);
  if (last == u"..") return folder + u"/..";
  if (slash == std::u16string::npos) return std::u16string();
  if (slash == 0) return u"/";
  return folder.substr(0, slash);
}
}  // namespace

std::u16string RemoveDoubleDotsFromPath(const std::u16string& path) {
  std::u16string text = Slashes(path);
  size_t from = 0;
  for (;;) {
    const size_t p = text.find(kUp, from);
    if (p == std::u16string::npos) return text;
    // The component that this "../" climbs out of ends at p - 1.
    const std::u16string before = text.substr(0, p == 0 ? 0 : p - 1);
    const size_t slash = before.find_last_of(u'/');
    const std::u16string component = slash == std::u16string::npos ? before : before.substr(slash + 1);
    if (p == 0 || (p == 1 && text[0] == u'/') || component == u"..") {
      from = p + kUp.size();  // nothing to climb: left as it is
      continue;
    }
    // Each collapse removes at least four units, so the loop ends.
    text =
        (slash == std::u16string::npos ? std::u16string() : before.substr(0, slash + 1)) + text.substr(p + kUp.size());
  }
}

File ConvertToFullPath(const std::u16string& relative, const File& document) {
  std::u16string name = Slashes(relative);
  std::u16string folder = DocumentFolder(document);
  // A document without a file (one read from memory) has no folder to climb
  // out of: its leading "../" are only dropped.
  const bool climbs = !document.IsEmpty();
  while (name.size() >= kUp.size() && name.compare(0, kUp.size(), kUp) == 0) {
    name.erase(0, kUp.size());
    if (climbs) folder = Climb(folder);
  }
  return File(Dir(folder), name);
}

File Filepath2File(const std::u16string& path, const File& document) {
  if (!path.empty() && path[0] == u'/') return File(RemoveDoubleDotsFromPath(path));
  return ConvertToFullPath(path, document);
}

File GUID2File(const tovcore::utility::Guid& asset, const File& document, const _QXGUID& callback) {
  // Zeroed and char16_t-aligned; the host writes UTF-16 ended by a zero unit.
  std::vector<char16_t> buffer(kAssetPathUnits, u'\0');
  _QXResult record = MakeResult(kQXGUIDToFile, 0);
  record.data = buffer.data();
  record.dataSize = buffer.size() * sizeof(char16_t);
  record.guid = ConvertGUID(asset);
  QXCallbackManager::Instance().Notify(callback, record, kQXGUIDToFile);
  const size_t length = tovcore::u16strnlen(buffer.data(), buffer.size());
  return Filepath2File(std::u16string(buffer.data(), length), document);
}

}  // namespace Vistarix
