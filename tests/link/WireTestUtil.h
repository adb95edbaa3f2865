// Small helpers of the link tests: JSON text in, JSON text out.
#pragma once
#include <set>
#include <string>

#include "tovcore/JSONText.h"
#include "tovcore/Serialization.h"

namespace linktest {

inline tovcore::serialization::JSONValuePtr J(const std::string& text) {
  return tovcore::serialization::ReadJSONText(text);
}

inline std::string Text(const tovcore::serialization::JSONValuePtr& value) {
  return tovcore::serialization::WriteJSONText(*value);
}

template <class T>
T Read(const std::string& text) {
  return tovcore::serialization::JSONConvert<T>::FromJSON(*J(text));
}

template <class T>
std::string Write(const T& value) {
  return Text(tovcore::serialization::JSONConvert<T>::ToJSON(value));
}

// The member names of an object value.
inline std::set<std::string> Keys(const tovcore::serialization::JSONValuePtr& value) {
  std::set<std::string> keys;
  for (const auto& member : tovcore::serialization::AsObject(*value)) keys.insert(member.first);
  return keys;
}

// The member `key` of an object, as text.
inline std::string Member(const tovcore::serialization::JSONValuePtr& value, const char* key) {
  auto member = tovcore::serialization::GetVariantInObject(tovcore::serialization::AsObject(*value), key);
  return member ? tovcore::serialization::WriteJSONText(*member) : std::string("<absent>");
}

}  // namespace linktest
