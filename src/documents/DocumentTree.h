// The document tree every reader works on (a Boost property tree: text keys,
// text values, children in document order, array elements under empty keys),
// how JSON text becomes one, and the typed reads with defaults.
//
// Reading rules: a read with a default gives the default when the key is
// missing, holds an object or an array, or holds text that does not convert
// as a whole (a number: a decimal text with an optional exponent and white
// space around it; a boolean: "true", "false", "1" or "0"). Numbers are read
// in the classic locale, whatever locale the process has set. Keys are
// dotted paths and exact.
#pragma once
#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace Vistarix {

using boost::property_tree::ptree;

// Texts larger than this are not parsed.
constexpr size_t kMaxDocumentBytes = size_t(64) << 20;
// Objects and arrays nested deeper than this are not parsed: the JSON parser
// recurses once per level and would run out of stack.
constexpr int kMaxDocumentDepth = 512;

// Replaces `tree` by the JSON text. Throws boost's json_parser_error for a
// syntax error, and the same error (with the line reached) for a text over
// either limit, before anything is parsed.
void ParseDocumentText(const std::string& text, ptree& tree);
// The whole stream as text; throws json_parser_error once it passes
// kMaxDocumentBytes.
std::string ReadDocumentStream(std::istream& stream);

// The node at the dotted path, the one get_child_optional finds, or null.
const ptree* FindNode(const ptree& tree, const std::string& path);
// The node's own value as a float, by the rules above.
float NodeFloat(const ptree& node, float defaultValue);

double ReadDouble(const ptree& tree, const std::string& path, double defaultValue);
float ReadFloat(const ptree& tree, const std::string& path, float defaultValue);
bool ReadBool(const ptree& tree, const std::string& path, bool defaultValue);
// The text at the path ("" for an object or an array), or the default when
// the path is missing.
std::string ReadText(const ptree& tree, const std::string& path, const std::string& defaultValue = std::string());
// The node's own value as a double, with no default: throws ptree_bad_data.
double ValueAsDouble(const ptree& node);

// Double to integer, truncated toward zero; NaN gives 0, values outside the
// type its nearest end.
int32_t TruncateToInt32(double value);
int64_t TruncateToInt64(double value);

}  // namespace Vistarix
