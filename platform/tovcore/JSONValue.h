// The JSON value model of the core serialization layer. A value is a
// boost::any holding exactly one of:
//   JSONObject  map from UTF-8 name to shared value, names ordered byte-wise
//   JSONArray   vector of shared values, in element order
//   JSONString  UTF-8 text
//   long long, unsigned long long, double, bool
// An empty boost::any is a value of no kind (JSON null in text); every
// reader rejects it. Values are shared through boost::shared_ptr, so trees
// are cheap to copy and members may be shared between trees; a tree is built
// by one thread and only read once it is handed on.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/any.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

namespace tovcore {
namespace serialization {

using JSONValue = boost::any;
using JSONValuePtr = boost::shared_ptr<boost::any>;
using JSONObject = std::map<std::string, JSONValuePtr>;
using JSONArray = std::vector<JSONValuePtr>;
using JSONString = std::string;

enum class JSONKind { None, Object, Array, String, Int, UInt, Double, Bool, Unsupported };

// The kind of a value's content.
JSONKind KindOf(const boost::any& value);
// "object", "array", "string", "integer", "unsigned integer", "double",
// "boolean", "null", or "unsupported" for content of another C++ type.
const char* KindName(JSONKind kind);

// A value that a reader cannot take: wrong kind, malformed text content
// (GUID, Base64). It is a boost::bad_any_cast, the exception the link's
// request adapters answer as an invalid argument, with a readable text.
class __attribute__((visibility("default"))) JSONReadError : public boost::bad_any_cast {
 public:
  explicit JSONReadError(std::string text) : mText(std::move(text)) {}
  const char* what() const noexcept override { return mText.c_str(); }
  // The same error with "<key>: " in front, naming where it happened.
  JSONReadError InKey(const char* key) const;

 private:
  std::string mText;
};

// Raises JSONReadError "expected <what>, found <kind of value>".
[[noreturn]] void ThrowWrongKind(const char* expected, const boost::any& found);

// ---- making values ----
inline JSONValuePtr NewObject() { return boost::make_shared<boost::any>(JSONObject()); }
inline JSONValuePtr NewArray() { return boost::make_shared<boost::any>(JSONArray()); }
inline JSONValuePtr NewString(std::string text) { return boost::make_shared<boost::any>(std::move(text)); }
inline JSONValuePtr NewInt(long long v) { return boost::make_shared<boost::any>(v); }
inline JSONValuePtr NewUInt(unsigned long long v) { return boost::make_shared<boost::any>(v); }
inline JSONValuePtr NewDouble(double v) { return boost::make_shared<boost::any>(v); }
inline JSONValuePtr NewBool(bool v) { return boost::make_shared<boost::any>(v); }
inline JSONValuePtr NewNull() { return boost::make_shared<boost::any>(); }

// ---- building objects and arrays ----
// Adds (or replaces) the member `name` of the object `object`. A null
// `value` is stored as a value of no kind. Throws std::invalid_argument when
// `object` holds no object.
void AddToObject(boost::any& object, const char* name, const JSONValuePtr& value);
void AddToObject(boost::any& object, const std::string& name, const JSONValuePtr& value);
// The name is converted from UTF-16 to UTF-8.
void AddToObject(boost::any& object, const std::u16string& name, const JSONValuePtr& value);
// Appends `value` to the array `array` (null as above). Throws
// std::invalid_argument when `array` holds no array.
void AppendToArray(boost::any& array, const JSONValuePtr& value);

// ---- looking at objects ----
// The member `name`, or null when the object has none.
JSONValuePtr GetVariantInObject(const JSONObject& object, const char* name);
// Whether the object has the member. `flag` is accepted for the framework's
// signature and has no effect.
bool ObjectHasProperty(const JSONObject& object, const char* name, bool flag = false);

// ---- typed access (readers) ----
// Each returns the content or raises JSONReadError for another kind.
const JSONObject& AsObject(const boost::any& value);
const JSONArray& AsArray(const boost::any& value);
const JSONString& AsString(const boost::any& value);
bool AsBool(const boost::any& value);
// The low 64 bits of an unsigned or a signed integer (unsigned tried first).
unsigned long long AsIntegerBits(const boost::any& value);
// An unsigned or signed integer converted to the nearest double, or a double.
double AsDouble(const boost::any& value);

// ---- calls ----
// The JSON form of a call: {"method": name, "params": [...]}. `params` must
// be an array value; null gives an empty one.
extern const char kCallMethodKey[];  // "method"
extern const char kCallParamsKey[];  // "params"
JSONValuePtr BuildCall(const char* name, const JSONValuePtr& params);
// Splits a call made by BuildCall. Raises JSONReadError when `call` is not
// an object with a string "method" and an array "params".
void SplitCall(const boost::any& call, std::string& name, JSONArray& params);

}  // namespace serialization
}  // namespace tovcore
