// Watches a surface's host view and tells the surface when the view's bounds
// or frame changed while the view is shown (neither it nor an ancestor hidden).
//
// Owned by its surface (shared: a running notification keeps the tracker
// alive, so a surface may go from inside its own change callback). The
// host's thread delivers the change notifications; the surface's owner
// attaches and detaches. mDrawMutex (recursive) orders a notification against
// attaching and detaching: once SetSurface(null, null) has returned, no
// notification is running for the old surface on another thread or will run.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>

#include <vistarix/VistaroHostView.h>

namespace Vistarix {

class QXSurface;

class ViewChangeTracker : public std::enable_shared_from_this<ViewChangeTracker> {
 public:
  ViewChangeTracker() = default;
  ~ViewChangeTracker();
  ViewChangeTracker(const ViewChangeTracker&) = delete;
  ViewChangeTracker& operator=(const ViewChangeTracker&) = delete;

  // Stops observing; then, with a surface, keeps surface and view and, with a
  // view, observes it. Neither is owned.
  void SetSurface(QXSurface* surface, VistaroHostView* view);
  void BoundsOrFrameDidChangeNotification(VistaroHostView* view);

 private:
  void StopObserving();

  std::recursive_mutex mDrawMutex;
  QXSurface* mSurfacePtr = nullptr;
  VistaroHostView* mView = nullptr;
  uint64_t mWatchToken = 0;
};

}  // namespace Vistarix
