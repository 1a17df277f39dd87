# Header roots that make the core's layering a build error, not a convention.
#
# Every header under app/ is included as "core/<folder>/<name>.h", so one shared include root would
# let any file of the core include any other. Each layer target instead gets its own root in the
# build tree holding links to its own headers only. A target sees its own root and, through
# PUBLIC links, the roots of the layers below it: a header of a layer it does not link is not
# found, and the file fails to compile.
include_guard(GLOBAL)

# Headers of one folder of app/ (e.g. "core/vpn"), as paths relative to app/.
function(velmora_folder_headers out folder)
  file(GLOB found CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/app
    ${PROJECT_SOURCE_DIR}/app/${folder}/*.h)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Gives `target` a root with the listed headers (paths relative to app/). A header belongs to
# one layer only.
function(velmora_layer_headers target)
  set(root ${CMAKE_BINARY_DIR}/layers/${target})
  # A header that left this layer must leave no entry behind.
  file(GLOB_RECURSE present LIST_DIRECTORIES false RELATIVE ${root} ${root}/*)
  foreach(entry IN LISTS present)
    if(NOT entry IN_LIST ARGN)
      file(REMOVE ${root}/${entry})
    endif()
  endforeach()
  get_property(taken GLOBAL PROPERTY VELMORA_LAYER_HEADERS)
  foreach(header IN LISTS ARGN)
    set(source ${PROJECT_SOURCE_DIR}/app/${header})
    if(NOT EXISTS ${source})
      message(FATAL_ERROR "${target}: no header app/${header}")
    endif()
    if(source IN_LIST taken)
      message(FATAL_ERROR "${target}: app/${header} already belongs to another layer")
    endif()
    get_filename_component(dir ${root}/${header} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(CREATE_LINK ${source} ${root}/${header} RESULT linked SYMBOLIC)
    if(NOT linked EQUAL 0)
      # No links here: a copy, which configure_file renews whenever the header changes.
      configure_file(${source} ${root}/${header} COPYONLY)
    endif()
    set_property(GLOBAL APPEND PROPERTY VELMORA_LAYER_HEADERS ${source})
  endforeach()
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${root}>)
endfunction()

# Fails the configuration when a header under app/<folder> belongs to no layer: it could not be
# included by anyone.
function(velmora_check_layered folder)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/app/${folder}/*.h)
  get_property(taken GLOBAL PROPERTY VELMORA_LAYER_HEADERS)
  set(missing)
  foreach(header IN LISTS all)
    if(NOT header IN_LIST taken)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${header})
      list(APPEND missing ${rel})
    endif()
  endforeach()
  if(missing)
    list(JOIN missing "\n  " text)
    message(FATAL_ERROR "Headers in no layer of the core (list them in app/core/CMakeLists.txt):\n  ${text}")
  endif()
endfunction()

# A test that `target` cannot see `header` (a header of a layer above it): it builds a one-line
# source that includes the header, linked like `target`'s own code, and passes only when the
# compiler reports that header as not found.
function(velmora_layer_probe target header)
  string(MAKE_C_IDENTIFIER "${header}" included)
  set(name ${target}_${included})
  set(probe velmora_layer_probe_${name})
  set(source ${CMAKE_BINARY_DIR}/layers/probes/${name}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${header}\"\n")
  add_library(${probe} OBJECT EXCLUDE_FROM_ALL ${source})
  target_link_libraries(${probe} PRIVATE ${target})
  set_target_properties(${probe} PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
  add_test(NAME layer_${target}_cannot_include_${included}
    COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${probe})
  string(REPLACE "." "\\." pattern "${header}")
  set_tests_properties(layer_${target}_cannot_include_${included} PROPERTIES
    LABELS unit
    PASS_REGULAR_EXPRESSION "${pattern}: No such file or directory"
    # One build at a time in the tree.
    RESOURCE_LOCK velmora_build_tree)
endfunction()
