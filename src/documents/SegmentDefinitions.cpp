#include "documents/SegmentDefinitions.h"

#include <cctype>
#include <exception>
#include <fstream>

#include <boost/make_shared.hpp>

#include "documents/DocumentEntry.h"
#include "documents/DocumentPaths.h"
#include "documents/DocumentTree.h"
#include "model/QXSequence.h"
#include "tovcore/Trace.h"
#include "tovcore/UTF.h"

namespace Vistarix {

namespace {
using boost::property_tree::json_parser::json_parser_error;
using tovcore::filesupport::File;
using tovcore::utility::Guid;
using ReadLock = std::shared_lock<std::shared_mutex>;
using WriteLock = std::unique_lock<std::shared_mutex>;

constexpr size_t kGuidTextLength = 36;

std::string Lower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}
}  // namespace

Guid ConvertStringToGuid(const std::string& text) {
  if (text.size() != kGuidTextLength || !std::isxdigit(static_cast<unsigned char>(text[0]))) return Guid();
  Guid guid;
  if (!Guid::Parse(text.data(), text.size(), &guid) || guid.IsNull()) return Guid();
  // Only the canonical form names a GUID, whatever looser forms the parser takes.
  if (Lower(guid.ToUTF8String()) != Lower(text)) return Guid();
  return guid;
}

void QXSequence::ProvideSegmentDefinition(const char* text, uint32_t /*length*/) {
  try {
    ptree parsed;
    ParseDocumentText(std::string(text ? text : ""), parsed);
    ReplaceSegmentDefinitions(parsed);
  } catch (const json_parser_error& e) {
    // A text that does not parse keeps the definitions given before.
    GiveParseError("segment definition", e);
  } catch (const std::exception& e) {
    GiveParseError(std::string("segment definition: ") + e.what());
  }
}

void QXSequence::ReplaceSegmentDefinitions(ptree& definitions) {
  boost::shared_ptr<ptree> fresh = boost::make_shared<ptree>();
  fresh->swap(definitions);
  boost::shared_ptr<const ptree> old;  // let go after the lock
  WriteLock lock(mModelMutex);
  old.swap(mSegmentDefinitions);
  mSegmentDefinitions = fresh;
}

boost::shared_ptr<const ptree> QXSequence::FindSegmentDefinition(const Guid& guid) const {
  boost::shared_ptr<const ptree> all;
  {
    ReadLock lock(mModelMutex);
    all = mSegmentDefinitions;
  }
  if (!all) return all;
  // One path element: GUID text holds no ".".
  const boost::optional<const ptree&> definition = all->get_child_optional(guid.ToUTF8String());
  return definition ? boost::shared_ptr<const ptree>(all, &*definition) : boost::shared_ptr<const ptree>();
}

void QXSequence::GetSegmentFromGUID(Guid guid, ptree& out) const {
  if (const boost::shared_ptr<const ptree> definition = FindSegmentDefinition(guid)) out = *definition;
}

ptree QXSequence::GetSegmentDefinitions() const {
  ReadLock lock(mModelMutex);
  return mSegmentDefinitions ? *mSegmentDefinitions : ptree();
}

ptree QXSequence::GetJsonTreeFromPath(const std::string& reference, const File& document, File& treeFile) const {
  ptree tree;
  const Guid guid = ConvertStringToGuid(reference);
  if (!guid.IsNull()) {
    treeFile = document;
    GetSegmentFromGUID(guid, tree);
    return tree;
  }
  const File file = Filepath2File(tovcore::UTF8to16(reference), document);
  const std::string path = file.GetFullPathUTF8();
  // Only a plain file: a pipe or a device named by a document would block
  // the reading or never end.
  std::ifstream stream;
  if (file.IsRegularFile()) stream.open(path);
  if (!stream.is_open()) {
    TOV_TRACE("QXSequence", 5, "Error opening file: " << path);
    return tree;
  }
  try {
    ParseDocumentText(ReadDocumentStream(stream), tree);
  } catch (...) {
    // The document's reading fails with this error.
    TOV_TRACE("QXSequence", 5, "Error parsing file: " << path);
    throw;
  }
  treeFile = file;
  return tree;
}

}  // namespace Vistarix
