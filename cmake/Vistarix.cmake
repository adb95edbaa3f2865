# Helpers shared by every folder of the build.
#
# Each folder is one static library made of every .cpp in it, so that a new
# component is a new .h/.cpp pair and nothing else. Static libraries are built
# position-independent and linked whole into the engine's shared library.

# Adds every child folder of DIR that has a CMakeLists.txt, in name order.
function(vx_add_child_folders dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${dir} ${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${dir}/${child} AND EXISTS ${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# vx_folder_library(<target> [DEPS <libs>...] [SOURCES_DIR <dir>])
# A static library of the .cpp/.c files directly in the current folder (or
# SOURCES_DIR); an INTERFACE library while the folder has none yet.
function(vx_folder_library target)
  cmake_parse_arguments(ARG "" "SOURCES_DIR" "DEPS;INCLUDE_ROOT" ${ARGN})
  if(NOT ARG_SOURCES_DIR)
    set(ARG_SOURCES_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${ARG_SOURCES_DIR}/*.cpp ${ARG_SOURCES_DIR}/*.c)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${ARG_INCLUDE_ROOT})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${ARG_INCLUDE_ROOT})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# A stand-in framework in platform/<name>: headers are included as <name/X.h>.
function(vx_platform_library name)
  vx_folder_library(${name} INCLUDE_ROOT ${CMAKE_SOURCE_DIR}/platform ${ARGN})
endfunction()

# An engine folder in src/<name>: headers are included as "name/X.h". The
# library joins the list that the shared library links whole.
function(vx_engine_library name)
  vx_folder_library(vx_${name} INCLUDE_ROOT ${CMAKE_SOURCE_DIR}/src ${ARGN})
  target_link_libraries(vx_${name} INTERFACE vistarix_headers)
  get_target_property(kind vx_${name} TYPE)
  if(NOT kind STREQUAL "INTERFACE_LIBRARY")
    target_link_libraries(vx_${name} PUBLIC vistarix_headers)
    set_property(GLOBAL APPEND PROPERTY VX_ENGINE_LIBS vx_${name})
  endif()
endfunction()

# vx_test_folder(<name> LIBS <libs>...): one GoogleTest program per folder of
# tests/, every .cpp in it, each test case registered with CTest.
function(vx_test_folder name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(test_${name} ${sources})
  target_link_libraries(test_${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(test_${name} PRIVATE
    VX_TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data"
    VX_BUILD_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 LABELS ${name}
    ENVIRONMENT "VX_TEST=1")
endfunction()

# vx_uses_helpers(<target> <helper>...): <target> starts these helper
# programs from the bundle, so they are built before it is; a helper that is
# not built here (no FFmpeg) or a target that was not made is passed over.
function(vx_uses_helpers target)
  if(NOT TARGET ${target})
    return()
  endif()
  foreach(helper ${ARGN})
    if(TARGET ${helper})
      add_dependencies(${target} ${helper})
    endif()
  endforeach()
endfunction()
