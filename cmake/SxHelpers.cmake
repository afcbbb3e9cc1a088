# sx_export_headers(name)
#   Gives library `name` an include folder of its own under the build folder
#   that holds only the current source folder, linked under its src/-relative
#   path (build/include/sx_downloads/downloads/* -> src/downloads/*). So
#   "downloads/Files.h" resolves for sx_downloads and for whoever links it,
#   and for nobody else. A ui/ subfolder is a library of its own and is left
#   out.
function(sx_export_headers name)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set(root ${PROJECT_BINARY_DIR}/include/${name})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/${rel})
  file(GLOB entries RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} LIST_DIRECTORIES true CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(entry IN LISTS entries)
    if(NOT entry STREQUAL "ui" AND NOT entry STREQUAL "CMakeLists.txt")
      file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${entry} ${root}/${rel}/${entry} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(${name} PUBLIC ${root})
endfunction()

# sx_add_core_library(name SOURCES ... LIBS ...)
#   A headless library: links QtCore at most, never a GUI module. It sees
#   its own headers and those of the libraries in LIBS (scripts/check-layers
#   checks the rest).
function(sx_add_core_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  sx_export_headers(${name})
  target_link_libraries(${name} PUBLIC Qt6::Core ${A_LIBS})
endfunction()

# sx_add_test(name SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s] [GUI])
#   A GoogleTest executable registered with CTest as one test; GUI tests get a
#   widget application (offscreen, or Xvfb from scripts/test).
#   Label "core" marks headless tests that also run in the sanitizer build.
function(sx_add_test name)
  cmake_parse_arguments(A "GUI" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(A_GUI AND SX_CORE_ONLY)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  if(A_GUI)
    target_link_libraries(${name} PRIVATE sx_testmain_gui ${A_LIBS})
  else()
    target_link_libraries(${name} PRIVATE sx_testmain ${A_LIBS})
  endif()
  if(A_GUI)
    add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/tests/common/own-display $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}"
    ENVIRONMENT "SX_SOURCE_DIR=${PROJECT_SOURCE_DIR};SX_BINARY_DIR=${PROJECT_BINARY_DIR};SX_PYTHON=${SX_PYTHON};ASAN_OPTIONS=detect_leaks=1:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1;QT_QPA_PLATFORM=offscreen")
endfunction()

# sx_add_ui_library(name SOURCES ... LIBS ...)
#   A library of windows and frames over the core: links Qt Widgets; .ui
#   forms and .qrc resources are compiled in.
function(sx_add_ui_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  set_target_properties(${name} PROPERTIES AUTOUIC ON AUTORCC ON)
  sx_export_headers(${name})
  target_link_libraries(${name} PUBLIC Qt6::Widgets Qt6::Svg ${A_LIBS})
endfunction()
