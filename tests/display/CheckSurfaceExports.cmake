# cmake -DLIBRARY=path -P CheckSurfaceExports.cmake: the library's dynamic
# symbols hold the surface's three host operations and not its drawing.
execute_process(COMMAND nm -D --defined-only ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm could not read ${LIBRARY}")
endif()
foreach(wanted _ZN8Vistarix9QXSurface9FitToSizeEddddbRdS1_ _ZN8Vistarix9QXSurface22AnimationTimerSignaledEd
               _ZN8Vistarix9QXSurface11SendUIEventE)
  string(FIND "${symbols}" " ${wanted}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${LIBRARY} does not export ${wanted}")
  endif()
endforeach()
string(FIND "${symbols}" "_ZN8Vistarix9QXSurface15RenderLayerTree" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "${LIBRARY} exports the surface's drawing")
endif()
