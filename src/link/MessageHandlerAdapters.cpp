/*
 * Builds the text of a failed parameter conversion by pairing the expected type's name with a
 * fixed name for the kind of value found.
 */
#include "link/MessageHandlerAdapters.h"

#include "tovcore/UTF.h"

namespace tovmarshal {

const char* ContentTypeName(const boost::any& value) {
  using tovcore::serialization::JSONKind;
  switch (tovcore::serialization::KindOf(value)) {
    case JSONKind::Object:
      return "N7tovcore7utility19SmallBlockAllocator3mapISbIhSt11char_traitsIhENS1_12STLAllocatorIhEEEN5boost10shared_"
             "ptrINS8_3anyEEESt4lessIS7_EEE";
    case JSONKind::Array:
      return "N7tovcore7utility19SmallBlockAllocator6vectorIN5boost10shared_ptrINS3_3anyEEEEE";
    case JSONKind::String:
      return ParameterTypeName<std::string>::Get();
    case JSONKind::Int:
      return "x";
    case JSONKind::UInt:
      return "y";
    case JSONKind::Double:
      return "d";
    case JSONKind::Bool:
      return "b";
    case JSONKind::None:
    // Nothing to name: an empty value and one of an unsupported kind both read "v".
    case JSONKind::Unsupported:
      break;
  }
  return "v";
}

std::u16string ArgumentErrorText(uint32_t index, const char* typeName, const boost::any& value) {
  // Widened to 64 bits before the 1 is added, so index 4294967295 gives 4294967296 instead of
  // wrapping to 0.
  return tovcore::UTF8to16("Argument " + std::to_string(uint64_t(index) + 1) + " expected convertible to " + typeName +
                           " found " + ContentTypeName(value));
}

}  // namespace tovmarshal
