// Conversion of in-memory types to and from JSON values (JSONValue.h).
//
// JSONConvert<T>::ToJSON(const T&) returns a new value holding T's JSON
// form; JSONConvert<T>::FromJSON(const boost::any&) reads a T and raises
// JSONReadError (a boost::bad_any_cast) on a value of the wrong kind, or
// boost::bad_rational for a rational with a zero scale. A failed read leaves
// nothing behind: the caller's record is only assigned from a finished one.
//
// Reading rules:
//   integers   an unsigned integer, else a signed integer; the low bits of
//              the 64-bit value are kept, without range check
//   double     an unsigned or signed integer (to the nearest double) or a
//              double; float rounds that double, and refuses one beyond
//              the float range
//   bool       a boolean only
//   texts      a string only
//   records    an object only; lists an array only
// Writing: signed integers as signed, unsigned as unsigned, float widened
// to double, bool as boolean.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/rational.hpp>
#include <boost/shared_ptr.hpp>

#include "tovcore/Dir.h"
#include "tovcore/File.h"
#include "tovcore/Geom.h"
#include "tovcore/Guid.h"
#include "tovcore/ImmutableString.h"
#include "tovcore/JSONValue.h"
#include "tovcore/RecycledMemory.h"

namespace tovcore {
namespace serialization {

// The content of a shared value; a null reference reads as a value of no kind.
const boost::any& Deref(const JSONValuePtr& value);

template <class T, class Enable = void>
struct JSONConvert;  // specialised per type

// ---- numbers ----
template <class T>
struct JSONConvert<T, std::enable_if_t<std::is_integral<T>::value && !std::is_same<T, bool>::value>> {
  static JSONValuePtr ToJSON(const T& v) {
    if (std::is_signed<T>::value) return NewInt(static_cast<long long>(v));
    return NewUInt(static_cast<unsigned long long>(v));
  }
  static T FromJSON(const boost::any& v) { return static_cast<T>(AsIntegerBits(v)); }
};

// Enumerations travel as their underlying integer.
template <class T>
struct JSONConvert<T, std::enable_if_t<std::is_enum<T>::value>> {
  using U = std::underlying_type_t<T>;
  static JSONValuePtr ToJSON(const T& v) { return JSONConvert<U>::ToJSON(static_cast<U>(v)); }
  static T FromJSON(const boost::any& v) { return static_cast<T>(JSONConvert<U>::FromJSON(v)); }
};

// A number outside float's range has no float value (the conversion would
// be undefined, and the infinity it gives in practice is written back as
// null): it is a JSONReadError.
float DoubleToFloat(double v);

template <class T>
struct JSONConvert<T, std::enable_if_t<std::is_floating_point<T>::value>> {
  static JSONValuePtr ToJSON(const T& v) { return NewDouble(static_cast<double>(v)); }
  static T FromJSON(const boost::any& v) {
    if (std::is_same<T, float>::value) return DoubleToFloat(AsDouble(v));
    return static_cast<T>(AsDouble(v));
  }
};

template <>
struct JSONConvert<bool> {
  static JSONValuePtr ToJSON(const bool& v) { return NewBool(v); }
  static bool FromJSON(const boost::any& v) { return AsBool(v); }
};

// ---- texts ----
// UTF-8 text, copied as is both ways.
template <>
struct JSONConvert<std::string> {
  static JSONValuePtr ToJSON(const std::string& v) { return NewString(v); }
  static std::string FromJSON(const boost::any& v) { return AsString(v); }
};

// UTF-16 text, converted (ill-formed sequences become U+FFFD).
template <>
struct JSONConvert<std::u16string> {
  static JSONValuePtr ToJSON(const std::u16string& v);
  static std::u16string FromJSON(const boost::any& v);
};

template <>
struct JSONConvert<utility::ImmutableString> {
  static JSONValuePtr ToJSON(const utility::ImmutableString& v) { return NewString(v.str()); }
  static utility::ImmutableString FromJSON(const boost::any& v) {
    return utility::ImmutableString::CreateDynamic(AsString(v));
  }
};

// An 8-bit text is written up to, not including, its first zero byte, and
// read with every byte of the string.
JSONValuePtr EightBitTextToJSON(const std::string& text);

// ---- identifiers and paths ----
// A GUID is its 36-character text. Reading parses the first 36 characters;
// a shorter or malformed text is a JSONReadError.
template <>
struct JSONConvert<utility::Guid> {
  static JSONValuePtr ToJSON(const utility::Guid& v) { return NewString(v.ToUTF8String()); }
  static utility::Guid FromJSON(const boost::any& v);
};

// A file is its full path.
template <>
struct JSONConvert<filesupport::File> {
  static JSONValuePtr ToJSON(const filesupport::File& v) { return NewString(v.GetFullPathUTF8()); }
  static filesupport::File FromJSON(const boost::any& v);
};

// A folder is read from its full path; it has no writer.
template <>
struct JSONConvert<filesupport::Dir> {
  static filesupport::Dir FromJSON(const boost::any& v);
};

// ---- rationals: {"value": numerator, "scale": denominator} ----
// Written normalised (positive denominator, lowest terms). Reading
// normalises; a zero or absent "scale" raises boost::bad_rational; a pair
// whose normalised form does not fit 64 bits is a JSONReadError.
// The normalised numerator and denominator of value/scale (scale != 0).
void NormaliseRational(long long value, long long scale, long long& numerator, long long& denominator);

// ---- geometry ----
// {"x", "y"}
template <>
struct JSONConvert<geom::PointT<int>> {
  static JSONValuePtr ToJSON(const geom::PointT<int>& p);
  static geom::PointT<int> FromJSON(const boost::any& v);
};
// {"topleft": point (x, y), "size": point (width, height)}
template <>
struct JSONConvert<geom::RectT<int>> {
  static JSONValuePtr ToJSON(const geom::RectT<int>& r);
  static geom::RectT<int> FromJSON(const boost::any& v);
};

// ---- binary blocks: Base64 text ----
// A block without data (or a null block) is written as "". Reading makes a
// new block from the memory recycler; bad Base64 is a JSONReadError.
template <>
struct JSONConvert<boost::shared_ptr<utility::RecycledMemory>> {
  static JSONValuePtr ToJSON(const boost::shared_ptr<utility::RecycledMemory>& block);
  static boost::shared_ptr<utility::RecycledMemory> FromJSON(const boost::any& v);
};

// ---- member rules ----
// What a required key reads as when it is absent.
template <class T>
struct JSONAbsent {
  static T Value() { return T(); }
};

// The required-key rule: the member read by JSONConvert<T>, or the absent
// value when there is none. A failure names the key.
template <class T>
T ExtractPropertyFromObject(const JSONObject& object, const char* key) {
  JSONValuePtr member = GetVariantInObject(object, key);
  if (!member) return JSONAbsent<T>::Value();
  try {
    return JSONConvert<T>::FromJSON(*member);
  } catch (const JSONReadError& e) {
    throw e.InKey(key);
  }
}

template <class T>
void ExtractPropertyFromObjectGeneric(const JSONObject& object, const char* key, T& field) {
  field = ExtractPropertyFromObject<T>(object, key);
}

// The optional-key rule: only a present member replaces the field.
template <class T>
void ExtractOptionalPropertyFromObjectGeneric(const JSONObject& object, const char* key, T& field) {
  if (ObjectHasProperty(object, key, false)) field = ExtractPropertyFromObject<T>(object, key);
}

template <class T>
void AddToObjectGeneric(boost::any& object, const char* key, const T& value) {
  AddToObject(object, key, JSONConvert<T>::ToJSON(value));
}

// ---- rational reader and writer ----
template <class I>
struct JSONConvert<boost::rational<I>, std::enable_if_t<std::is_integral<I>::value && std::is_signed<I>::value &&
                                                        sizeof(I) == sizeof(long long)>> {
  static JSONValuePtr ToJSON(const boost::rational<I>& r) {
    JSONValuePtr object = NewObject();
    AddToObject(*object, "value", NewInt(static_cast<long long>(r.numerator())));
    AddToObject(*object, "scale", NewInt(static_cast<long long>(r.denominator())));
    return object;
  }
  static boost::rational<I> FromJSON(const boost::any& v) {
    const JSONObject& object = AsObject(v);
    const long long value = ExtractPropertyFromObject<long long>(object, "value");
    const long long scale = ExtractPropertyFromObject<long long>(object, "scale");
    if (scale == 0) throw boost::bad_rational("bad rational: zero denominator");
    long long numerator = 0, denominator = 1;
    NormaliseRational(value, scale, numerator, denominator);
    return boost::rational<I>(static_cast<I>(numerator), static_cast<I>(denominator));
  }
};

// ---- containers ----
// Lists travel as arrays, element by element, in order.
template <class E>
struct JSONConvertStdContainer {
  template <class C>
  static JSONValuePtr ToJSON(const C& list) {
    JSONValuePtr array = NewArray();
    for (const auto& element : list) AppendToArray(*array, JSONConvert<E>::ToJSON(element));
    return array;
  }
  // Appends every element of the array to `list`.
  template <class C>
  static void FromJSON(const boost::any& value, C& list) {
    const JSONArray& array = AsArray(value);
    for (size_t i = 0; i < array.size(); ++i) list.push_back(ReadElement(array, i));
  }
  static E ReadElement(const JSONArray& array, size_t i) {
    try {
      return JSONConvert<E>::FromJSON(Deref(array[i]));
    } catch (const JSONReadError& e) {
      throw e.InKey(("[" + std::to_string(i) + "]").c_str());
    }
  }
};

// As the container form, reserving room for the whole array first. The
// array comes from a size-capped message, so its length is bounded.
template <class E>
struct JSONConvertStdVector {
  template <class A>
  static void FromJSON(const boost::any& value, std::vector<E, A>& list) {
    const JSONArray& array = AsArray(value);
    list.reserve(list.size() + array.size());
    for (size_t i = 0; i < array.size(); ++i) list.push_back(JSONConvertStdContainer<E>::ReadElement(array, i));
  }
};

template <class E, class A>
struct JSONConvert<std::vector<E, A>, std::enable_if_t<!std::is_same<E, bool>::value>> {
  static JSONValuePtr ToJSON(const std::vector<E, A>& list) { return JSONConvertStdContainer<E>::ToJSON(list); }
  static std::vector<E, A> FromJSON(const boost::any& value) {
    std::vector<E, A> list;
    JSONConvertStdVector<E>::FromJSON(value, list);
    return list;
  }
};

// A map with text keys as an object: one member per entry, the key as the
// member name (UTF-16 keys converted to UTF-8).
template <class K, class V>
struct JSONConvertStdMapString {
  template <class M>
  static JSONValuePtr ToJSON(const M& map) {
    JSONValuePtr object = NewObject();
    for (const auto& entry : map) AddToObject(*object, entry.first, JSONConvert<V>::ToJSON(entry.second));
    return object;
  }
};

// A pair as a two-element array [first, second]. Reading needs at least two
// elements (never looks past the end; more are ignored).
template <class A, class B>
struct JSONConvertArray {
  static JSONValuePtr ToJSON(const std::pair<A, B>& pair) {
    JSONValuePtr array = NewArray();
    AppendToArray(*array, JSONConvert<A>::ToJSON(pair.first));
    AppendToArray(*array, JSONConvert<B>::ToJSON(pair.second));
    return array;
  }
  static std::pair<A, B> FromJSON(const boost::any& value) {
    const JSONArray& array = AsArray(value);
    if (array.size() < 2) throw JSONReadError("expected a pair of 2 elements, found " + std::to_string(array.size()));
    std::pair<A, B> pair;
    try {
      pair.first = JSONConvert<A>::FromJSON(Deref(array[0]));
    } catch (const JSONReadError& e) {
      throw e.InKey("[0]");
    }
    try {
      pair.second = JSONConvert<B>::FromJSON(Deref(array[1]));
    } catch (const JSONReadError& e) {
      throw e.InKey("[1]");
    }
    return pair;
  }
};

template <class A, class B>
struct JSONConvert<std::pair<A, B>> : JSONConvertArray<A, B> {};

// A (multi)map as an array of [key, value] pairs, in the map's order.
// Reading inserts each pair after any entries of an equal key.
template <class K, class V>
struct JSONConvertStdMap {
  template <class M>
  static JSONValuePtr ToJSON(const M& map) {
    JSONValuePtr array = NewArray();
    for (const auto& entry : map)
      AppendToArray(*array, JSONConvertArray<K, V>::ToJSON(std::pair<K, V>(entry.first, entry.second)));
    return array;
  }
  template <class M>
  static void FromJSON(const boost::any& value, M& map) {
    const JSONArray& array = AsArray(value);
    for (size_t i = 0; i < array.size(); ++i) {
      try {
        map.insert(JSONConvertArray<K, V>::FromJSON(Deref(array[i])));
      } catch (const JSONReadError& e) {
        throw e.InKey(("[" + std::to_string(i) + "]").c_str());
      }
    }
  }
};

template <class K, class V, class C, class A>
struct JSONConvert<std::multimap<K, V, C, A>> {
  static JSONValuePtr ToJSON(const std::multimap<K, V, C, A>& map) { return JSONConvertStdMap<K, V>::ToJSON(map); }
  static std::multimap<K, V, C, A> FromJSON(const boost::any& value) {
    std::multimap<K, V, C, A> map;
    JSONConvertStdMap<K, V>::FromJSON(value, map);
    return map;
  }
};

}  // namespace serialization
}  // namespace tovcore
