// The text form of JSON values (JSONValue.h), as they travel on the link.
//
// Writing keeps the value kinds apart: signed integers are written as
// integers, unsigned integers as non-negative integers, and doubles always
// with a '.' or an exponent in the shortest form that reads back to the same
// double. A double that is not finite has no JSON form and is written as
// null. Member names are written in the object's (byte-wise) order.
//
// Reading gives each number the kind its text has: an integer without '.'
// or exponent is an unsigned integer when it is not negative and a signed
// integer otherwise; every other number is a double (as are integers too
// large for 64 bits). null reads as a value of no kind. Duplicate member
// names keep the last value. Text size, nesting depth and the number of
// values are capped, and the reader tells what the tree it built holds.
#pragma once
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "tovcore/JSONValue.h"

namespace tovcore {
namespace serialization {

struct JSONTextLimits {
  // Longest accepted text, in bytes.
  size_t maxBytes = size_t(64) << 20;
  // Deepest accepted nesting of objects and arrays (a top-level object or
  // array is depth 1).
  size_t maxDepth = 64;
  // Most values (containers included) a text may hold: one per
  // bytesPerValue bytes of its length, but at least minValues and never
  // more than maxValues. A value takes about a hundred bytes in memory, so
  // a text of tiny values ("[0,0,0,...]") would otherwise build a tree some
  // fifty times its own size.
  size_t bytesPerValue = 4;
  size_t minValues = 256;
  size_t maxValues = size_t(1) << 18;
};

// What a text read into: its values, and about how many bytes of memory the
// tree takes (what a holder of it is charged for).
struct JSONTextStats {
  size_t values = 0;
  size_t bytes = 0;
};

class __attribute__((visibility("default"))) JSONTextError : public std::runtime_error {
 public:
  enum Reason {
    kSyntax,      // not JSON (or not UTF-8)
    kTooLarge,    // longer than maxBytes
    kTooDeep,     // nested deeper than maxDepth
    kTooMany,     // more values than its length allows
    kUnwritable,  // writing: content of a type the value model does not have
  };
  JSONTextError(Reason reason, size_t offset, const std::string& text)
      : std::runtime_error(text), mReason(reason), mOffset(offset) {}
  Reason GetReason() const { return mReason; }
  // Byte offset in the text where reading stopped (0 for writing).
  size_t GetOffset() const { return mOffset; }

 private:
  Reason mReason;
  size_t mOffset;
};

// The text of `value` (UTF-8). Raises JSONTextError(kUnwritable) for
// content of an unsupported C++ type or nesting deeper than 1000 levels.
std::string WriteJSONText(const boost::any& value);
// Appends the text of `value` to `out`.
void AppendJSONText(const boost::any& value, std::string& out);
// Appends `text` as a JSON string, as the writer writes a string value.
void AppendJSONString(const std::string& text, std::string& out);

// The value of a JSON text: one value, optionally surrounded by white space.
// Raises JSONTextError on anything else. `stats`, when given, receives what
// the tree holds.
JSONValuePtr ReadJSONText(const char* text, size_t length, const JSONTextLimits& limits = JSONTextLimits(),
                          JSONTextStats* stats = nullptr);
JSONValuePtr ReadJSONText(const std::string& text, const JSONTextLimits& limits = JSONTextLimits(),
                          JSONTextStats* stats = nullptr);
// The most values `limits` allows in a text of `length` bytes.
size_t MaxJSONValues(size_t length, const JSONTextLimits& limits);
// The most memory reading a text of `length` bytes can take at once, the
// text itself aside: its strings while the reader grows them (up to three
// times their length for a moment) and MaxJSONValues values, each a member.
size_t MaxJSONTreeBytes(size_t length, const JSONTextLimits& limits);

// The text of `value` for a trace line: members whose name is in
// `redactedKeys`, at any depth, are written as "<redacted>", so that
// credentials never reach the trace facility.
std::string WriteJSONTextForTrace(const boost::any& value, const std::vector<std::string>& redactedKeys);

}  // namespace serialization
}  // namespace tovcore
