// JSON form of a source description and of its parameter capsule.
//
// A description is written with its 33 keys always and "colorProfile" only
// when the profile is not empty. Reading starts from the constructor
// defaults; the required keys replace them even when absent (an absent
// "fieldtype" reads 0), the optional keys only when present.
#pragma once
#include "corvane/LinkValues.h"
#include "corvane/SourceInfo.h"
#include "link/WireBasicTypes.h"
#include "link/WireRecords.h"
#include "tovcore/Serialization.h"

namespace tovcore {
namespace serialization {

template <>
struct JSONConvert<corvane::SourceInfo> {
  static JSONValuePtr ToJSON(const corvane::SourceInfo& v);
  static corvane::SourceInfo FromJSON(const boost::any& v);
};

// {"capParams": [parameter, ...]}
template <>
struct JSONConvert<corvane::CapsuleParams> {
  static JSONValuePtr ToJSON(const corvane::CapsuleParams& v);
  static corvane::CapsuleParams FromJSON(const boost::any& v);
};

// {"capPropMatchName", "capPropUIName", "capPropAnimatable", "capPropType",
//  and by type "capPropDefault" (+ "capPropMin", "capPropMax",
//  "capPropDecimals" for floats)}. Writing a parameter whose type needs a
// property it lacks raises std::out_of_range (boost::bad_get for a property
// of another kind); a parameter without names (the default one) is written
// with empty names. Reading an unknown type gives the default parameter; a
// colour default with fewer than four components reads the missing ones as 0.
template <>
struct JSONConvert<corvane::CapsuleParam> {
  static JSONValuePtr ToJSON(const corvane::CapsuleParam& v);
  static corvane::CapsuleParam FromJSON(const boost::any& v);
};

}  // namespace serialization
}  // namespace tovcore
