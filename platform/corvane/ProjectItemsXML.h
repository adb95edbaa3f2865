// What this media-link framework answers when a client asks a link
// server's project for items as XML: it keeps no XML form of project
// items, so the request is refused as not supported.
#pragma once
#include <vector>

#include "tovcore/File.h"
#include "tovcore/Guid.h"
#include "tovmarshal/Responder.h"

namespace corvane {
namespace server {

extern const char16_t kGetItemsAsXMLNotSupportedText[];  // u"GetItemsAsXML not supported"

// Answers error -10000 with kGetItemsAsXMLNotSupportedText.
void AnswerGetItemsAsXML(tovmarshal::Responder& responder, const tovcore::filesupport::File& project,
                         const std::vector<tovcore::utility::Guid>& items);

}  // namespace server
}  // namespace corvane
