// Everything the display needs to draw one video frame of a layer tree: the
// root (kept alive) and, by layer name, the layer property update of every
// layer that changed, with the figures the heads-up display shows.
//
// Producers fill a transaction (under their own lock when several threads
// add) and then hand it over; from then on only the display's render thread
// reads it, with FindUpdate, which never inserts.
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include <boost/shared_ptr.hpp>
#include <vistarix/VistaroTypes.h>

#include "model/QXLayer.h"
#include "model/QXLayerPropertyUpdate.h"

namespace Vistarix {

class QXLayerTransaction {
 public:
  static boost::shared_ptr<QXLayerTransaction> Create(const boost::shared_ptr<QXRootLayer>& root);

  // The update for `name`, replacing any earlier one.
  void AddUpdate(const std::string& name, const boost::shared_ptr<QXLayerPropertyUpdate>& update) {
    mLayerUpdates[name] = update;
  }
  // The update for `name`, empty when there is none; the map is not changed.
  boost::shared_ptr<QXLayerPropertyUpdate> FindUpdate(const std::string& name) const {
    const auto it = mLayerUpdates.find(name);
    return it == mLayerUpdates.end() ? boost::shared_ptr<QXLayerPropertyUpdate>() : it->second;
  }
  // Frames per second for the heads-up display: the inverse of the measured
  // frame duration, 0 while none was measured.
  double GetDisplayedFrameRate() const;
  // Traces "----- QXLayerTransaction ----- <n>" and every non-empty update in
  // byte-wise name order (category "QXLayer", level 6).
  void DumpQXLayerTransaction() const;

  std::map<std::string, boost::shared_ptr<QXLayerPropertyUpdate>> mLayerUpdates;
  boost::shared_ptr<QXRootLayer> mRootLayer;
  int32_t mYDownSampleFactor = 1;
  // The measured duration of a displayed frame, kept as set:
  // {ticks, 254016000000}, never reduced, so the display hands on the ticks.
  _QXRate64 mFrameRate{0, 1};
  int32_t mFramesDropped = 0;
  int64_t mFrameNumber = 0;
};
using QXLayerTransactionPtr = boost::shared_ptr<QXLayerTransaction>;

}  // namespace Vistarix
