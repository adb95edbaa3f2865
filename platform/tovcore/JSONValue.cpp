/*
 * Builds, inspects and takes apart JSON trees held in boost::any. The building functions store
 * shared pointers, replacing null ones by a shared empty value, and throw std::invalid_argument
 * when the target is of the wrong kind. The typed readers compare the exact C++ type and report a
 * mismatch through ThrowWrongKind as a JSONReadError. BuildCall and SplitCall sit on top of both
 * groups and form the two ends of a call's JSON shape.
 */
#include "tovcore/JSONValue.h"

#include <stdexcept>

#include "tovcore/UTF.h"

namespace tovcore {
namespace serialization {
namespace {

// Every null pointer is replaced by the same static empty value, which many trees may therefore
// share; assigning through such a member would change all of them. The result may refer to the
// argument, so callers copy it at once.
const JSONValuePtr& NonNull(const JSONValuePtr& value) {
  static const JSONValuePtr kNull = boost::make_shared<boost::any>();
  return value ? value : kNull;
}

}  // namespace

// Exact type comparison without conversion: an int, a float or a const char* counts as
// Unsupported.
JSONKind KindOf(const boost::any& value) {
  if (value.empty()) return JSONKind::None;
  const std::type_info& t = value.type();
  if (t == typeid(JSONObject)) return JSONKind::Object;
  if (t == typeid(JSONArray)) return JSONKind::Array;
  if (t == typeid(JSONString)) return JSONKind::String;
  if (t == typeid(long long)) return JSONKind::Int;
  if (t == typeid(unsigned long long)) return JSONKind::UInt;
  if (t == typeid(double)) return JSONKind::Double;
  if (t == typeid(bool)) return JSONKind::Bool;
  return JSONKind::Unsupported;
}

const char* KindName(JSONKind kind) {
  switch (kind) {
    case JSONKind::None:
      return "null";
    case JSONKind::Object:
      return "object";
    case JSONKind::Array:
      return "array";
    case JSONKind::String:
      return "string";
    case JSONKind::Int:
      return "integer";
    case JSONKind::UInt:
      return "unsigned integer";
    case JSONKind::Double:
      return "double";
    case JSONKind::Bool:
      return "boolean";
    case JSONKind::Unsupported:
      break;
  }
  return "unsupported";
}

// Gives a new error and leaves this one unchanged. Applied at each level on the way out it builds
// a path: InKey("b") and then InKey("a") yield "a": "b": followed by the text.
JSONReadError JSONReadError::InKey(const char* key) const {
  return JSONReadError(std::string("\"") + key + "\": " + mText);
}

void ThrowWrongKind(const char* expected, const boost::any& found) {
  throw JSONReadError(std::string("expected ") + expected + ", found " + KindName(KindOf(found)));
}

void AddToObject(boost::any& object, const char* name, const JSONValuePtr& value) {
  // Null when the value is empty or holds another type; no exception comes from this form of the
  // cast.
  JSONObject* members = boost::any_cast<JSONObject>(&object);
  if (!members) throw std::invalid_argument("AddToObject: the value is not an object");
  (*members)[name] = NonNull(value);
}

void AddToObject(boost::any& object, const std::string& name, const JSONValuePtr& value) {
  JSONObject* members = boost::any_cast<JSONObject>(&object);
  if (!members) throw std::invalid_argument("AddToObject: the value is not an object");
  (*members)[name] = NonNull(value);
}

void AddToObject(boost::any& object, const std::u16string& name, const JSONValuePtr& value) {
  AddToObject(object, UTF16to8(name), value);
}

// The element is shared, not copied, so later changes to it through another pointer show up in the
// array.
void AppendToArray(boost::any& array, const JSONValuePtr& value) {
  JSONArray* elements = boost::any_cast<JSONArray>(&array);
  if (!elements) throw std::invalid_argument("AppendToArray: the value is not an array");
  elements->push_back(NonNull(value));
}

// A null result means the member is absent. A member stored as JSON null by AddToObject comes back
// as a non-null pointer to an empty value, so callers have to check both.
JSONValuePtr GetVariantInObject(const JSONObject& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? JSONValuePtr() : it->second;
}

bool ObjectHasProperty(const JSONObject& object, const char* name, bool) { return object.count(name) != 0; }

// The reference points into `value` and lasts only as long as that content. The same holds for
// AsArray and AsString.
const JSONObject& AsObject(const boost::any& value) {
  if (const JSONObject* p = boost::any_cast<JSONObject>(&value)) return *p;
  ThrowWrongKind("an object", value);
}

const JSONArray& AsArray(const boost::any& value) {
  if (const JSONArray* p = boost::any_cast<JSONArray>(&value)) return *p;
  ThrowWrongKind("an array", value);
}

const JSONString& AsString(const boost::any& value) {
  if (const JSONString* p = boost::any_cast<JSONString>(&value)) return *p;
  ThrowWrongKind("a string", value);
}

bool AsBool(const boost::any& value) {
  if (const bool* p = boost::any_cast<bool>(&value)) return *p;
  ThrowWrongKind("a boolean", value);
}

// A negative number keeps its two's complement bits: -1 gives 18446744073709551615. Doubles are
// refused, even integral ones such as 3.0.
unsigned long long AsIntegerBits(const boost::any& value) {
  if (const unsigned long long* p = boost::any_cast<unsigned long long>(&value)) return *p;
  if (const long long* p = boost::any_cast<long long>(&value)) return static_cast<unsigned long long>(*p);
  ThrowWrongKind("an integer", value);
}

// Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
double AsDouble(const boost::any& value) {
  if (const unsigned long long* p = boost::any_cast<unsigned long long>(&value)) return static_cast<double>(*p);
  if (const long long* p = boost::any_cast<long long>(&value)) return static_cast<double>(*p);
  if (const double* p = boost::any_cast<double>(&value)) return *p;
  ThrowWrongKind("a number", value);
}

const char kCallMethodKey[] = "method";
const char kCallParamsKey[] = "params";

JSONValuePtr BuildCall(const char* name, const JSONValuePtr& params) {
  JSONValuePtr call = NewObject();
  AddToObject(*call, kCallMethodKey, NewString(name ? name : ""));
  // A non-null pointer to an empty value is refused too; only a null pointer stands for "no
  // parameters". The array is shared with the call, not copied.
  if (params && !boost::any_cast<JSONArray>(params.get()))
    throw std::invalid_argument("BuildCall: the parameters are not an array");
  AddToObject(*call, kCallParamsKey, params ? params : NewArray());
  return call;
}

// The outputs are filled in order, so `name` is already overwritten when "params" turns out to be
// of the wrong kind. `params` receives a copy of the vector whose elements are still shared with
// the call.
void SplitCall(const boost::any& call, std::string& name, JSONArray& params) {
  const JSONObject& members = AsObject(call);
  JSONValuePtr method = GetVariantInObject(members, kCallMethodKey);
  JSONValuePtr list = GetVariantInObject(members, kCallParamsKey);
  if (!method) throw JSONReadError("call without \"method\"");
  if (!list) throw JSONReadError("call without \"params\"");
  try {
    name = AsString(*method);
  } catch (const JSONReadError& e) {
    // Adds the member name to the message, for example: "method": expected a string, found null.
    throw e.InKey(kCallMethodKey);
  }
  try {
    params = AsArray(*list);
  } catch (const JSONReadError& e) {
    throw e.InKey(kCallParamsKey);
  }
}

}  // namespace serialization
}  // namespace tovcore
