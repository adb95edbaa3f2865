/*
 * Substitutes parameters into the texts of layer trees: the fill takes the model's lock
 * exclusively, lookups and snapshots share it. Each method locks for itself, and the mutex is not
 * recursive, so a caller must not already hold it.
 */
#include "documents/ParameterTables.h"

#include "documents/DocumentTree.h"
#include "model/QXSequence.h"
#include "tovcore/UTF.h"

namespace Vistarix {

namespace {
using ReadLock = std::shared_lock<std::shared_mutex>;
using WriteLock = std::unique_lock<std::shared_mutex>;
}  // namespace

// ReadSegments calls this before it reads the segment's tree, so the tree sees these values; a
// segment without parameters keeps those of earlier segments.
void QXSequence::ParseParameters(const ptree::value_type& segment) {
  const boost::optional<const ptree&> parameters = segment.second.get_child_optional("parameters");
  if (!parameters) return;
  WriteLock lock(mModelMutex);
  // Numbers and true, false or null give their literal text, objects and
  // arrays the empty text; a name given twice takes the later value.
  for (const ptree::value_type& member : *parameters)
    mStringParameters[member.first] = tovcore::UTF8to16(member.second.data());
}

float QXSequence::GetFloatParameterValue(const ptree& tree, const std::string& path, float defaultValue) const {
  const ptree* node = FindNode(tree, path);
  if (!node) return defaultValue;
  const std::string& text = node->data();
  // No arithmetic: with "$width" stored as 1920, "$width" gives 1920, but "$width/2" matches no
  // key and gives the default.
  if (!text.empty() && text[0] == '$') {
    ReadLock lock(mModelMutex);
    const auto it = mFloatParameters.find(text);
    return it == mFloatParameters.end() ? defaultValue : it->second;
  }
  return NodeFloat(*node, defaultValue);
}

// One lookup only: a value that is itself a parameter name is returned as it stands, so parameters
// cannot loop.
std::u16string QXSequence::MapParameterToString(const std::u16string& text) const {
  const std::string key = tovcore::UTF16to8(text);
  ReadLock lock(mModelMutex);
  const auto it = mStringParameters.find(key);
  return it == mStringParameters.end() ? text : it->second;
}

std::u16string QXSequence::MapParameterToString(const std::string& text) const {
  {
    ReadLock lock(mModelMutex);
    const auto it = mStringParameters.find(text);
    if (it != mStringParameters.end()) return it->second;
  }
  return tovcore::UTF8to16(text);
}

// The copy is made under the lock, so the caller's map stays unchanged while a reading goes on.
std::map<std::string, float> QXSequence::GetFloatParameters() const {
  ReadLock lock(mModelMutex);
  return mFloatParameters;
}

std::map<std::string, std::u16string> QXSequence::GetStringParameters() const {
  ReadLock lock(mModelMutex);
  return mStringParameters;
}

std::vector<double> QXSequence::GetAudioTransitionPoints() const {
  ReadLock lock(mModelMutex);
  return mAudioTransitionPoints;
}

}  // namespace Vistarix
