#include "tovcore/XMLParser.h"

namespace tovcore {
namespace xml {

// Out of line, so that each class's vtable and type information live in
// one place and are exported with it.
AbstractParseHandler::~AbstractParseHandler() = default;
AbstractDocParser::~AbstractDocParser() = default;
DocParserFactory::~DocParserFactory() = default;

}  // namespace xml
}  // namespace tovcore
