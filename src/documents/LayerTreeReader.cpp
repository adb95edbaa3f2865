#include "documents/LayerTreeReader.h"

#include "documents/DocumentTree.h"
#include "model/QXSequence.h"

namespace Vistarix {

void QXSequence::JsonLayerTree(std::string, const ptree&, const tovcore::filesupport::File&,
                               const boost::shared_ptr<QXLayer>&, double, int64_t, double, bool) {}

}  // namespace Vistarix
