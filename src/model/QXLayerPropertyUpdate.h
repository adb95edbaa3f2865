// Per-frame update of one layer. This header holds, for now, the two
// defaulting operations of layer-property records, which every creator of a
// record calls.
#pragma once
#include "model/QXLayerProperties.h"

namespace Vistarix {

class QXLayerPropertyUpdate {
 public:
  // Drawing defaults: flags false except masks-to-bounds, opacity 1, angle,
  // z, origin, centre and size 0, background (0, 0, 0, 0), identity
  // transform. Name, binary data and frame GUID are kept.
  static void GetDefaultProperty(QXLayerProperties& properties);
  // The same, with the centre at (width / 2, height / 2) and the given size.
  static void GetDefaultProperties(QXLayerProperties& properties, float width, float height);
};

}  // namespace Vistarix
