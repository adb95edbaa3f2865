/*
 * Creates a transaction bound to its root layer, turns the measured frame duration into a rate and
 * traces the updates it carries.
 */
#include "model/QXLayerTransaction.h"

#include "tovcore/Trace.h"

namespace Vistarix {

boost::shared_ptr<QXLayerTransaction> QXLayerTransaction::Create(const boost::shared_ptr<QXRootLayer>& root) {
  boost::shared_ptr<QXLayerTransaction> transaction(new QXLayerTransaction);
  transaction->mRootLayer = root;
  return transaction;
}

double QXLayerTransaction::GetDisplayedFrameRate() const {
  // Nothing measured yet (or no valid pair): never invert 0.
  if (mFrameRate.numerator <= 0 || mFrameRate.denominator <= 0) return 0.0;
  // Dividing as doubles keeps fractional rates: a duration of {10160640000, 254016000000} gives
  // 25.0 frames per second.
  return double(mFrameRate.denominator) / double(mFrameRate.numerator);
}

void QXLayerTransaction::DumpQXLayerTransaction() const {
  TOV_TRACE("QXLayer", 6, "----- QXLayerTransaction ----- <" << mFrameNumber << ">");
  for (const auto& entry : mLayerUpdates)
    if (entry.second) entry.second->DumpLayerPropertyUpdate();
}

}  // namespace Vistarix
