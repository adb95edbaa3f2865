#include "display/QXViewChangeTracker.h"

#include "display/QXSurface.h"
#include "os/HostViewTracker.h"

namespace Vistarix {

ViewChangeTracker::~ViewChangeTracker() { SetSurface(nullptr, nullptr); }

void ViewChangeTracker::StopObserving() {
  uint64_t token = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(mDrawMutex);
    token = mWatchToken;
    mWatchToken = 0;
    mSurfacePtr = nullptr;
    mView = nullptr;
  }
  // Outside mDrawMutex: a running notification holds the host view's watch
  // lock and then takes mDrawMutex; stopping waits for it to finish, and it
  // finds no surface any more.
  if (token) os::StopWatchingHostView(token);
}

void ViewChangeTracker::SetSurface(QXSurface* surface, VistaroHostView* view) {
  StopObserving();
  if (!surface) return;
  {
    std::lock_guard<std::recursive_mutex> lock(mDrawMutex);
    mSurfacePtr = surface;
    mView = view;
  }
  if (!view) return;
  const std::weak_ptr<ViewChangeTracker> self = shared_from_this();
  const uint64_t token = os::WatchHostView(view, [self](VistaroHostView* changed) {
    if (const std::shared_ptr<ViewChangeTracker> tracker = self.lock())
      tracker->BoundsOrFrameDidChangeNotification(changed);
  });
  std::lock_guard<std::recursive_mutex> lock(mDrawMutex);
  mWatchToken = token;
}

void ViewChangeTracker::BoundsOrFrameDidChangeNotification(VistaroHostView* view) {
  std::lock_guard<std::recursive_mutex> lock(mDrawMutex);
  if (!mView || view != mView || !mSurfacePtr) return;
  if (!mView->isVisible) return;  // the view or an ancestor is hidden
  mSurfacePtr->CallSurfaceChangedProc();
}

}  // namespace Vistarix
