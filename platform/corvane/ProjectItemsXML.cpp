/*
 * Refuses a client's request for project items as XML with a fixed error, without looking at the
 * project or the item list.
 */
#include "corvane/ProjectItemsXML.h"

namespace corvane {
namespace server {

const char16_t kGetItemsAsXMLNotSupportedText[] = u"GetItemsAsXML not supported";

void AnswerGetItemsAsXML(tovmarshal::Responder& responder, const tovcore::filesupport::File&,
                         const std::vector<tovcore::utility::Guid>&) {
  responder.SendError(tovmarshal::kErrorNotSupported, kGetItemsAsXMLNotSupportedText);
}

}  // namespace server
}  // namespace corvane
