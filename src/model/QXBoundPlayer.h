// What a clip or sequence asks of the player it is bound to. The player
// implements it; the model never sees more of the player than this.
#pragma once
#include <boost/enable_shared_from_this.hpp>
#include <vistarix/VistaroTypes.h>

struct DrawFrameParams;

namespace Vistarix {

class QXBaseSequence;

class QXBoundPlayer {
 public:
  virtual ~QXBoundPlayer() = default;
  // Unbinds the current object and binds `object` (nothing when null) with
  // the drawing parameters and the bind callback; true when bound.
  virtual bool BindClipToPlayer(QXBaseSequence* object, DrawFrameParams* params, QXNotifyProc notify, void* refCon) = 0;
  // Rebuilds the player's colour lookup from the bound object's output options.
  virtual void ApplyNewVideoClipOptions() = 0;
  // The play notification to the player's play callback.
  virtual void PlayNotify(QXStatusEnum status, _QXTime64 time) = 0;
  virtual void NotifyIfReady(bool ready) = 0;
  // The bind callback with a status (a failure of the object's set-up).
  virtual void BindNotify(QXStatusEnum status) = 0;
  // Whether the player's display surface renders slowly on the processor.
  virtual bool SlowCPURendering() = 0;
  // A picture of the bound object's media has arrived (a clip's video
  // renderer or still frame): a stopped player renders the frame at its
  // position again, which was drawn without that picture if it came first.
  virtual void MediaPictureArrived() {}
};

}  // namespace Vistarix
