// The start of the fuzz targets whose readers take a parsed JSON value: the
// input read as JSON text, where a text the parser refuses ends the run.
#pragma once
#include <cstddef>
#include <cstdint>

#include "tovcore/JSONText.h"

namespace fuzzjson {

// The value of `size` bytes of JSON text, or none when they are not JSON.
inline tovcore::serialization::JSONValuePtr Parse(const uint8_t* data, size_t size) {
  try {
    return tovcore::serialization::ReadJSONText(reinterpret_cast<const char*>(data), size);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace fuzzjson
