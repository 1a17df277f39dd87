# velmora_add_screen_module(<target> URI <uri> PLUGIN <class name> QML_FILES ... SOURCES ...)
# A screen's QML module: its pages and its C++ view model, built as a static library that sees
# app/ and links the core and the screen kit (Velmora.Screen). Screen modules never link each
# other or the shell: the shell links them and registers their screens.
function(velmora_add_screen_module target)
  cmake_parse_arguments(ARG "" "URI;PLUGIN" "QML_FILES;SOURCES" ${ARGN})
  qt_add_library(${target} STATIC)
  qt_add_qml_module(${target}
    URI ${ARG_URI}
    VERSION 1.0
    RESOURCE_PREFIX /qt-project.org/imports
    CLASS_NAME ${ARG_PLUGIN}
    QML_FILES ${ARG_QML_FILES}
    SOURCES ${ARG_SOURCES}
    NO_PLUGIN_OPTIONAL
    # Qt 6.4's ahead-of-time QML compiler crashes on some id lookups in deferred calls.
    NO_CACHEGEN
  )
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/app)
  target_link_libraries(${target} PUBLIC velmora_core velmora_screen Qt6::Gui Qt6::Qml Qt6::Quick)
  velmora_warnings(${target})
endfunction()
