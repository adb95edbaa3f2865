/*
 * Turns JSON text into a tree of shared values and such a tree back into text. For reading,
 * ReadJSONText derives a value cap from the text length and lets the nlohmann event parser drive a
 * ValueBuilder, which hangs each value into the innermost open container and stops the parse by
 * returning false. The builder's flags are then turned into a JSONTextError or its root is
 * returned. For writing, a Writer walks the tree recursively and appends to one string, optionally
 * masking named members. Builder and writer live for one call, so no state passes between calls.
 */
#include "tovcore/JSONText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace tovcore {
namespace serialization {
namespace {

// Bounds the recursion of Writer::Write. The top value has depth 0, so a value inside 1000
// containers is still written and one inside 1001 raises kUnwritable.
constexpr int kMaxWriteDepth = 1000;

// ---------------------------------------------------------------- reading

// Memory a value takes (its shared reference, its content's holder and its
// slot in the parent), and a member's name and map node in addition: close
// to what the allocator reports for trees of each kind.
constexpr size_t kValueBytes = 96;
// Charged by key() on top of the kValueBytes that Count() charges for the member's value, so a
// member with a short name and a number costs 96 + 96 = 192 bytes.
constexpr size_t kMemberBytes = 96;
// Texts longer than this are kept outside the string object.
constexpr size_t kInlineText = 15;

// What the reader's string holds: its capacity, which it grew geometrically
// while it read and keeps when the string is moved into the tree.
size_t TextBytes(const std::string& text) { return text.size() > kInlineText ? text.capacity() + 1 : 0; }

// Builds the value tree straight from the parser's events, without an
// intermediate document, and stops at the depth and value caps.
class ValueBuilder {
 public:
  using json = nlohmann::json;

  // Both caps are inclusive: maxDepth containers may be open at once and maxValues values may be
  // counted.
  ValueBuilder(size_t maxDepth, size_t maxValues) : mMaxDepth(maxDepth), mMaxValues(maxValues) {}

  // In this and the following value events Count() runs first, so past the cap the && skips Add()
  // and the tree stops growing. The false result makes the parser give up.
  bool null() { return Count(0) && Add(NewNull()); }
  bool boolean(bool v) { return Count(0) && Add(NewBool(v)); }
  bool number_integer(json::number_integer_t v) { return Count(0) && Add(NewInt(static_cast<long long>(v))); }
  bool number_unsigned(json::number_unsigned_t v) {
    return Count(0) && Add(NewUInt(static_cast<unsigned long long>(v)));
  }
  bool number_float(json::number_float_t v, const json::string_t&) { return Count(0) && Add(NewDouble(v)); }
  // The size has to be taken before the move, since the moved-from string no longer tells its
  // capacity; && guarantees that order.
  bool string(json::string_t& v) { return Count(TextBytes(v)) && Add(NewString(std::move(v))); }
  bool binary(json::binary_t&) { return false; }  // not produced by JSON text

  bool start_object(std::size_t) { return Count(0) && Open(NewObject(), true); }
  // The name waits in the innermost frame until the value event that follows it. The parser
  // reports names only inside an object, so the stack is not empty here.
  bool key(json::string_t& name) {
    mStats.bytes += kMemberBytes + TextBytes(name);
    mStack.back().key = std::move(name);
    return true;
  }
  // Closing only drops the frame: Open() has already attached the container to its parent.
  bool end_object() {
    mStack.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return Count(0) && Open(NewArray(), false); }
  bool end_array() {
    mStack.pop_back();
    return true;
  }

  // Called for malformed text, not when one of the caps stopped the parse, so mError stays empty
  // in that case.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    mErrorOffset = position;
    mError = ex.what();
    return false;
  }

  JSONValuePtr Root() const { return mRoot; }
  bool TooDeep() const { return mTooDeep; }
  bool TooMany() const { return mTooMany; }
  const JSONTextStats& Stats() const { return mStats; }
  const std::string& Error() const { return mError; }
  size_t ErrorOffset() const { return mErrorOffset; }

 private:
  // One open container. Just one of the two pointers is set, and it points into a value that the
  // tree owns, so it stays valid when mStack reallocates. `key` is used for objects only.
  struct Frame {
    JSONObject* object;
    JSONArray* array;
    std::string key;
  };

  // Counts one more value of `extraBytes` besides its own; false past the cap.
  bool Count(size_t extraBytes) {
    // With a cap of 256 the 256th value passes and the 257th sets the flag. Containers count as
    // values too.
    if (mStats.values >= mMaxValues) {
      mTooMany = true;
      return false;
    }
    ++mStats.values;
    mStats.bytes += kValueBytes + extraBytes;
    return true;
  }

  bool Open(const JSONValuePtr& container, bool isObject) {
    // The stack holds the containers already open, so with a limit of 64 the 65th nested one is
    // refused. An empty container counts as a level like any other.
    if (mStack.size() >= mMaxDepth) {
      mTooDeep = true;
      return false;
    }
    // Must come before the push: Add() attaches to mStack.back(), which is still the parent at
    // this point.
    Add(container);
    Frame frame;
    frame.object = isObject ? boost::any_cast<JSONObject>(container.get()) : nullptr;
    frame.array = isObject ? nullptr : boost::any_cast<JSONArray>(container.get());
    mStack.push_back(std::move(frame));
    return true;
  }

  bool Add(const JSONValuePtr& value) {
    // No open container means this is the top-level value.
    if (mStack.empty()) {
      mRoot = value;
      return true;
    }
    Frame& top = mStack.back();
    if (top.object) {
      // Members usually arrive in name order; the end hint makes that cheap.
      top.object->insert_or_assign(top.object->end(), std::move(top.key), value);
    } else {
      top.array->push_back(value);
    }
    return true;
  }

  size_t mMaxDepth;
  size_t mMaxValues;
  std::vector<Frame> mStack;
  JSONValuePtr mRoot;
  bool mTooDeep = false;
  bool mTooMany = false;
  JSONTextStats mStats;
  std::string mError;
  size_t mErrorOffset = 0;
};

// ---------------------------------------------------------------- writing

void AppendEscaped(const std::string& text, std::string& out) {
  static const char kHex[] = "0123456789abcdef";
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  out += '"';
  // Plain bytes are copied in runs, not one by one. For a"b the quote at index 1 flushes "a", its
  // escape is written and run becomes 2; the flush after the loop copies "b".
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  auto flush = [&](size_t end) {
    if (end > run) out.append(text, run, end - run);
  };
  while (i < n) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // Keep a well-formed UTF-8 sequence; replace a bad byte with U+FFFD.
      size_t len = 0;
      if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
      } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
      } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
      }
      // The length test comes first, so a sequence cut off by the end of the text is treated as
      // bad and the bytes after it are not read.
      bool ok = len != 0 && i + len <= n;
      if (ok) {
        const unsigned char c1 = p[i + 1];
        unsigned char lo = 0x80, hi = 0xBF;
        // The second byte has a narrower range after four lead bytes: E0 and F0 would otherwise
        // allow overlong forms, ED the surrogates U+D800 to U+DFFF, and F4 values above U+10FFFF.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
        ok = c1 >= lo && c1 <= hi;
        for (size_t k = 2; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
      }
      if (ok) {
        i += len;
        continue;
      }
      flush(i);
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so the next is judged afresh: E2 82 41 gives two U+FFFD and then
      // "A".
      ++i;
      run = i;
      continue;
    }
    flush(i);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    ++i;
    run = i;
  }
  flush(n);
  out += '"';
}

// 5.0 is written as 5.0 and not 5, and 1e22 as 1e+22, which its exponent already marks as a
// double. to_chars writes no terminator, so the length bounds both the copy and the searches.
void AppendDouble(double v, std::string& out) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buffer[40];
  const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, v);
  const size_t len = size_t(r.ptr - buffer);
  out.append(buffer, len);
  // The shortest form of an integral double has neither '.' nor exponent;
  // one is added so that it reads back as a double.
  if (!std::memchr(buffer, '.', len) && !std::memchr(buffer, 'e', len)) out += ".0";
}

// The longest 64-bit integers, signed or unsigned, take 20 characters, so the buffer of 24 cannot
// run out.
template <class T>
void AppendInteger(T v, std::string& out) {
  char buffer[24];
  const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, v);
  out.append(buffer, size_t(r.ptr - buffer));
}

// Recursive writer that appends to a borrowed string. The redaction set is borrowed as well and
// may be null, which turns masking off.
class Writer {
 public:
  Writer(std::string& out, const std::unordered_set<std::string>* redacted) : mOut(out), mRedacted(redacted) {}

  // The pointer form of any_cast gives null for another type instead of throwing, so the kinds are
  // tried in turn. The match is on the exact type: a plain int ends in the kUnwritable branch.
  // Text appended before a throw stays in the output.
  void Write(const boost::any& value, int depth) {
    if (depth > kMaxWriteDepth)
      throw JSONTextError(JSONTextError::kUnwritable, 0, "JSON value nested too deeply to write");
    if (value.empty()) {
      mOut += "null";
    } else if (const JSONObject* object = boost::any_cast<JSONObject>(&value)) {
      mOut += '{';
      bool first = true;
      for (const auto& member : *object) {
        if (!first) mOut += ',';
        first = false;
        AppendEscaped(member.first, mOut);
        mOut += ':';
        // A masked member's value is not visited at all, so its depth and content types cannot
        // raise an error.
        if (mRedacted && mRedacted->count(member.first))
          mOut += "\"<redacted>\"";
        else
          WriteMember(member.second, depth + 1);
      }
      mOut += '}';
    } else if (const JSONArray* array = boost::any_cast<JSONArray>(&value)) {
      mOut += '[';
      for (size_t i = 0; i < array->size(); ++i) {
        if (i) mOut += ',';
        WriteMember((*array)[i], depth + 1);
      }
      mOut += ']';
    } else if (const JSONString* text = boost::any_cast<JSONString>(&value)) {
      AppendEscaped(*text, mOut);
    } else if (const long long* i = boost::any_cast<long long>(&value)) {
      AppendInteger(*i, mOut);
    } else if (const unsigned long long* u = boost::any_cast<unsigned long long>(&value)) {
      AppendInteger(*u, mOut);
    } else if (const double* d = boost::any_cast<double>(&value)) {
      AppendDouble(*d, mOut);
    } else if (const bool* b = boost::any_cast<bool>(&value)) {
      mOut += *b ? "true" : "false";
    } else {
      throw JSONTextError(JSONTextError::kUnwritable, 0,
                          std::string("JSON value holds an unsupported type: ") + value.type().name());
    }
  }

 private:
  void WriteMember(const JSONValuePtr& member, int depth) {
    if (member)
      Write(*member, depth);
    else
      mOut += "null";
  }

  std::string& mOut;
  const std::unordered_set<std::string>* mRedacted;
};

}  // namespace

void AppendJSONText(const boost::any& value, std::string& out) {
  Writer writer(out, nullptr);
  writer.Write(value, 0);
}

void AppendJSONString(const std::string& text, std::string& out) { AppendEscaped(text, out); }

std::string WriteJSONText(const boost::any& value) {
  std::string out;
  AppendJSONText(value, out);
  return out;
}

// Names match byte for byte, so "Token" is not masked by a key "token". Only object members are
// masked; a top-level string is written as it is.
std::string WriteJSONTextForTrace(const boost::any& value, const std::vector<std::string>& redactedKeys) {
  const std::unordered_set<std::string> keys(redactedKeys.begin(), redactedKeys.end());
  std::string out;
  Writer writer(out, &keys);
  writer.Write(value, 0);
  return out;
}

// With the default limits 100 bytes give 25, raised to 256; 4000 bytes give 1000; 4 MiB give
// 1048576, cut to 262144. A bytesPerValue of 0 leaves just maxValues. maxValues is applied last
// and wins over a larger minValues.
size_t MaxJSONValues(size_t length, const JSONTextLimits& limits) {
  const size_t byLength = limits.bytesPerValue ? length / limits.bytesPerValue : limits.maxValues;
  return std::min(limits.maxValues, std::max(limits.minValues, byLength));
}

// For 1000 bytes and the default limits: 3 * 1001 + 256 * 192 = 52155. It uses the same per-value
// figures as ValueBuilder, so the two must be changed together.
size_t MaxJSONTreeBytes(size_t length, const JSONTextLimits& limits) {
  return 3 * (length + 1) + MaxJSONValues(length, limits) * (kValueBytes + kMemberBytes);
}

JSONValuePtr ReadJSONText(const char* text, size_t length, const JSONTextLimits& limits, JSONTextStats* stats) {
  if (length > limits.maxBytes)
    throw JSONTextError(
        JSONTextError::kTooLarge, 0,
        "JSON text of " + std::to_string(length) + " bytes exceeds the limit of " + std::to_string(limits.maxBytes));
  // A null pointer with length 0 is read as empty text and ends in kSyntax.
  if (!text) text = "";
  const size_t maxValues = MaxJSONValues(length, limits);
  ValueBuilder builder(limits.maxDepth, maxValues);
  const bool ok = nlohmann::json::sax_parse(text, text + length, &builder);
  // The caps are checked before the parser's result, because a capped parse also returns false and
  // would otherwise be reported as a syntax error.
  if (builder.TooDeep())
    throw JSONTextError(JSONTextError::kTooDeep, 0,
                        "JSON text nested deeper than " + std::to_string(limits.maxDepth) + " levels");
  if (builder.TooMany())
    throw JSONTextError(
        JSONTextError::kTooMany, 0,
        "JSON text of " + std::to_string(length) + " bytes holds more than " + std::to_string(maxValues) + " values");
  // A root alone does not prove success: for text such as "1 x" the value is built before the
  // trailing characters fail the parse.
  if (!ok || !builder.Root()) {
    const std::string why = builder.Error().empty() ? std::string("not a JSON text") : builder.Error();
    throw JSONTextError(JSONTextError::kSyntax, builder.ErrorOffset(), why);
  }
  // Written only on success; after a throw the caller's stats are unchanged.
  if (stats) *stats = builder.Stats();
  return builder.Root();
}

JSONValuePtr ReadJSONText(const std::string& text, const JSONTextLimits& limits, JSONTextStats* stats) {
  return ReadJSONText(text.data(), text.size(), limits, stats);
}

}  // namespace serialization
}  // namespace tovcore
