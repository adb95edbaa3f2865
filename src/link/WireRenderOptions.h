// Readers of the render options and binary references that peers send with
// render requests. There are no writers. The readers check no ranges: a
// negative size, a zero time step or sample duration, an empty channel
// layout or a huge "size" reach the options as sent, and their users check
// what they rely on.
#pragma once
#include "corvane/BinaryReferenceDescription.h"
#include "corvane/RenderOptions.h"
#include "link/WireBasicTypes.h"
#include "tovcore/Serialization.h"

namespace tovcore {
namespace serialization {

template <>
struct JSONConvert<corvane::VideoRenderOptions> {
  static corvane::VideoRenderOptions FromJSON(const boost::any& v);
};

template <>
struct JSONConvert<corvane::AudioRenderOptions> {
  static corvane::AudioRenderOptions FromJSON(const boost::any& v);
};

template <>
struct JSONConvert<corvanemanager::processcoordinationprotocol::BinaryReferenceDescription> {
  static corvanemanager::processcoordinationprotocol::BinaryReferenceDescription FromJSON(const boost::any& v);
};

}  // namespace serialization
}  // namespace tovcore
