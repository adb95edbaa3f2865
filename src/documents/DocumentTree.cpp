#include "documents/DocumentTree.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <locale>
#include <sstream>

namespace Vistarix {

namespace {
using boost::property_tree::json_parser::json_parser_error;

template <class T>
using ClassicTranslator =
    boost::property_tree::stream_translator<char, std::char_traits<char>, std::allocator<char>, T>;

bool IsStreamSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The plain decimal texts: "-"? digits ("." digits)? (e sign? digits)?, with
// white space around. For these the stream's reading and from_chars agree
// (both round correctly); every other text, and any result that is not a
// finite normal number or zero, is left to the stream translator.
template <class T>
bool ReadPlainNumber(const std::string& text, T& out) {
  const char* b = text.data();
  const char* e = b + text.size();
  while (b < e && IsStreamSpace(*b)) ++b;
  while (e > b && IsStreamSpace(e[-1])) --e;
  const char* p = b;
  if (p < e && *p == '-') ++p;
  const char* digits = p;
  while (p < e && IsDigit(*p)) ++p;
  if (p == digits) return false;
  if (p < e && *p == '.') {
    const char* fraction = ++p;
    while (p < e && IsDigit(*p)) ++p;
    if (p == fraction) return false;
  }
  if (p < e && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < e && (*p == '+' || *p == '-')) ++p;
    const char* exponent = p;
    while (p < e && IsDigit(*p)) ++p;
    if (p == exponent) return false;
  }
  if (p != e) return false;
  T value;
  const std::from_chars_result r = std::from_chars(b, e, value);
  if (r.ec != std::errc() || r.ptr != e) return false;
  const int kind = std::fpclassify(value);
  if (kind != FP_NORMAL && kind != FP_ZERO) return false;
  out = value;
  return true;
}

template <class T>
T NodeValue(const ptree& node, T defaultValue) {
  static const std::locale& classic = std::locale::classic();
  T value;
  if (ReadPlainNumber(node.data(), value)) return value;
  return node.get_value<T>(defaultValue, ClassicTranslator<T>(classic));
}

template <class T>
T ReadValue(const ptree& tree, const std::string& path, T defaultValue) {
  const ptree* node = FindNode(tree, path);
  return node ? NodeValue(*node, defaultValue) : defaultValue;
}

template <>
bool ReadValue<bool>(const ptree& tree, const std::string& path, bool defaultValue) {
  static const std::locale& classic = std::locale::classic();
  const ptree* node = FindNode(tree, path);
  if (!node) return defaultValue;
  const std::string& text = node->data();
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  return node->get_value<bool>(defaultValue, ClassicTranslator<bool>(classic));
}

// Refuses text nested deeper than the limit, in one pass that skips strings.
void CheckNesting(const std::string& text) {
  int depth = 0;
  unsigned long line = 1;
  bool inString = false, escaped = false;
  for (const char c : text) {
    if (c == '\n') ++line;
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDocumentDepth)
        throw json_parser_error("nesting deeper than " + std::to_string(kMaxDocumentDepth) + " levels", "", line);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
}

std::string TooLarge() { return "document larger than " + std::to_string(kMaxDocumentBytes >> 20) + " MiB"; }
}  // namespace

const ptree* FindNode(const ptree& tree, const std::string& path) {
  // The walk of get_child_optional (each part up to the next ".", the first
  // child of that key; a final "." ends the path), without its copies of
  // the path.
  const ptree* node = &tree;
  std::string part;
  size_t start = 0;
  while (start < path.size()) {
    size_t dot = path.find('.', start);
    if (dot == std::string::npos) dot = path.size();
    part.assign(path, start, dot - start);
    start = dot < path.size() ? dot + 1 : dot;
    const auto found = node->find(part);
    if (found == node->not_found()) return nullptr;
    node = &found->second;
  }
  return node;
}

float NodeFloat(const ptree& node, float defaultValue) { return NodeValue(node, defaultValue); }

void ParseDocumentText(const std::string& text, ptree& tree) {
  if (text.size() > kMaxDocumentBytes) throw json_parser_error(TooLarge(), "", 0);
  CheckNesting(text);
  // Boost's own JSON parser, as read_json runs it, but over the characters
  // in place rather than through a stream iterator (several times faster).
  namespace detail = boost::property_tree::json_parser::detail;
  detail::standard_callbacks<ptree> callbacks;
  detail::encoding<char> encoding;
  detail::read_json_internal(text.data(), text.data() + text.size(), encoding, callbacks, std::string());
  tree.swap(callbacks.output());
}

std::string ReadDocumentStream(std::istream& stream) {
  std::string text;
  char buffer[1 << 16];
  while (stream) {
    stream.read(buffer, sizeof buffer);
    const std::streamsize n = stream.gcount();
    if (n <= 0) break;
    if (text.size() + size_t(n) > kMaxDocumentBytes) throw json_parser_error(TooLarge(), "", 0);
    text.append(buffer, size_t(n));
  }
  return text;
}

double ReadDouble(const ptree& tree, const std::string& path, double defaultValue) {
  return ReadValue<double>(tree, path, defaultValue);
}

float ReadFloat(const ptree& tree, const std::string& path, float defaultValue) {
  return ReadValue<float>(tree, path, defaultValue);
}

bool ReadBool(const ptree& tree, const std::string& path, bool defaultValue) {
  return ReadValue<bool>(tree, path, defaultValue);
}

std::string ReadText(const ptree& tree, const std::string& path, const std::string& defaultValue) {
  const ptree* node = FindNode(tree, path);
  return node ? node->data() : defaultValue;
}

double ValueAsDouble(const ptree& node) {
  return node.get_value<double>(ClassicTranslator<double>(std::locale::classic()));
}

int32_t TruncateToInt32(double value) {
  if (!(value == value)) return 0;
  if (value >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (value <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return int32_t(value);
}

int64_t TruncateToInt64(double value) {
  if (!(value == value)) return 0;
  // 2^63 is the first double past the largest 64-bit value.
  if (value >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (value < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return int64_t(value);
}

}  // namespace Vistarix
