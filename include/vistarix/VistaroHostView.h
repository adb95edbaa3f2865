/* The host view: what the engine needs to know of the place the host wants a
   player drawn into. The host owns the record and keeps it alive while any
   player draws into it; it puts the record's address in the view field of its
   drawing parameters.

   A view with a native window (an EGLNativeWindowType for the machine's EGL
   platform) is drawn into that window. A view without one is drawn into an
   offscreen buffer; each presented picture is handed to presentProc when the
   host set one, so a host without a display can still see what was drawn.

   After changing the bounds, the backing scale or the visibility, the host
   calls VistaroHostView_NotifyChanged so that the engine re-reads them. */
#ifndef VISTARIX_VISTAROHOSTVIEW_H
#define VISTARIX_VISTAROHOSTVIEW_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct VistaroHostView;

/* Called by the engine, on its render thread, with each presented picture of
   a view without a native window: B, G, R, A bytes, top row first. */
typedef void (*VistaroHostViewPresentProc)(void* refCon, const struct VistaroHostView* view, const void* pixels,
                                           int32_t width, int32_t height, int32_t rowBytes);

/* Filled in by the engine while it watches the view; the host leaves both zero. */
typedef void (*VistaroHostViewChangedProc)(void* engineRef, struct VistaroHostView* view);

typedef struct VistaroHostView {
  uint32_t structSize; /* sizeof(VistaroHostView) */
  uint32_t reserved0;
  /* Bounds in points. */
  double x;
  double y;
  double width;
  double height;
  /* Backing-store pixels per point (1 when zero). */
  double backingScale;
  uint8_t isFlipped; /* y grows downwards in the bounds */
  uint8_t isVisible; /* neither the view nor an ancestor is hidden */
  uint8_t canDraw;   /* the view may be drawn into now */
  uint8_t reserved1[5];
  /* The native window, or NULL for an offscreen view. */
  void* nativeWindow;
  /* Optional receiver of presented pictures of an offscreen view. */
  VistaroHostViewPresentProc presentProc;
  void* presentRefCon;
  /* The engine's change listener; owned by the engine. */
  VistaroHostViewChangedProc changedProc;
  void* changedRef;
} VistaroHostView;

/* Tells the engine that the view's bounds, frame, scale or visibility changed. */
static inline void VistaroHostView_NotifyChanged(VistaroHostView* view) {
  if (view && view->changedProc) view->changedProc(view->changedRef, view);
}

#ifdef __cplusplus
}
#endif

#endif /* VISTARIX_VISTAROHOSTVIEW_H */
