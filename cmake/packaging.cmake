# The Debian package, made by CPack (DEB) from this build's own install() rules, so that what the
# build makes and what the package holds cannot drift apart: packaging/build-package configures a
# release build with VELMORA_PACKAGE=ON, builds and runs cpack.
if(NOT VELMORA_PACKAGE)
  return()
endif()
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "A package build installs under /usr (CMAKE_INSTALL_PREFIX=/usr)")
endif()
foreach(_part app plugin runner libcore helper)
  velmora_wants(${_part} _want)
  if(NOT _want)
    message(FATAL_ERROR "A package build needs every part of the product (VELMORA_COMPONENTS)")
  endif()
endforeach()

set(VELMORA_APP_ID "app.velmora.Velmora")
set(VELMORA_POLKIT_ACTION "app.velmora.tunnel-helper")
set(VELMORA_MAINTAINER_EMAIL "packages@velmora.app")
# The date of this version's release, in the metainfo and the changelog.
set(VELMORA_RELEASE_DATE "2026-12-16")
set(VELMORA_RELEASE_DATE_RFC2822 "Wed, 16 Dec 2026 00:00:00 +0000")

set(_src ${PROJECT_SOURCE_DIR}/packaging)
set(_out ${CMAKE_BINARY_DIR}/packaging)
set(_doc ${CMAKE_INSTALL_DATADIR}/doc/velmora)

# cpack installs what is built; it need not build the tests and tools of this tree first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# Hardening of what runs as root or handles the network: full RELRO everywhere, and for the
# helper (small, so rebuilding it is cheap) also fortified libc calls and stack protection.
foreach(_t velmora core OrvikCli)
  target_link_options(${_t} PRIVATE -Wl,-z,relro -Wl,-z,now)
endforeach()
foreach(_t OrvikCli orvik_protocol orvikcli_token orvikcli_tun orvikcli_log)
  target_compile_options(${_t} PRIVATE -fstack-protector-strong -D_FORTIFY_SOURCE=2)
endforeach()

# Icons: the head of the brand artwork, as SVG and rendered to the theme's PNG sizes.
set(_icon_svg ${PROJECT_SOURCE_DIR}/assets/brand/orvik-head.svg)
set(_icon_sizes 16 22 24 32 48 64 128 256 512)
add_executable(velmora_icon_render ${_src}/icon_render.cpp)
target_link_libraries(velmora_icon_render PRIVATE Qt6::Gui Qt6::Svg)
set_target_properties(velmora_icon_render PROPERTIES AUTOMOC OFF)
add_custom_command(OUTPUT ${_out}/icons/stamp
  COMMAND velmora_icon_render ${_icon_svg} ${_out}/icons ${_icon_sizes}
  COMMAND ${CMAKE_COMMAND} -E touch ${_out}/icons/stamp
  DEPENDS ${_icon_svg} velmora_icon_render
  COMMENT "Rendering the application icons")
add_custom_target(velmora_package_files DEPENDS ${_out}/icons/stamp)
foreach(_size ${_icon_sizes})
  install(FILES ${_out}/icons/${_size}/${VELMORA_APP_ID}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}x${_size}/apps)
endforeach()
install(FILES ${_icon_svg} RENAME ${VELMORA_APP_ID}.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# Desktop integration and the polkit action; the helper path comes from the build setting the
# client itself uses.
configure_file(${_src}/tunnel-helper.policy.in ${_out}/${VELMORA_POLKIT_ACTION}.policy @ONLY)
configure_file(${_src}/${VELMORA_APP_ID}.metainfo.xml.in ${_out}/${VELMORA_APP_ID}.metainfo.xml
  @ONLY)
configure_file(${_src}/changelog.in ${_out}/changelog @ONLY)
execute_process(COMMAND gzip -9nc INPUT_FILE ${_out}/changelog OUTPUT_FILE ${_out}/changelog.gz
  RESULT_VARIABLE _gzip)
if(NOT _gzip EQUAL 0)
  message(FATAL_ERROR "gzip failed on the changelog")
endif()
configure_file(${_src}/prerm.in ${_out}/control/prerm @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
  WORLD_EXECUTE)
install(FILES ${_out}/${VELMORA_POLKIT_ACTION}.policy
  DESTINATION ${CMAKE_INSTALL_DATADIR}/polkit-1/actions)
install(FILES ${_src}/${VELMORA_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${_out}/${VELMORA_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${_src}/copyright ${_out}/changelog.gz DESTINATION ${_doc})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VENDOR Velmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Velmora <${VELMORA_MAINTAINER_EMAIL}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "VPN client for the Velmora service")
set(CPACK_PACKAGE_DESCRIPTION
  "Velmora connects this computer through the Velmora VPN service: sign in or
start as a guest, pick a line or leave the choice to the service, and connect.
Every program's traffic and DNS then go through the tunnel, set up by a small
helper that runs with root rights once the administrator approves it through
polkit.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Directories as Debian has them, whatever the builder's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
  GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://velmora.app")
# Libraries from what is actually linked, plus what is only loaded at run time: the QML modules
# the screens import, the SVG image plugin, the window-system plugins and pkexec for the helper.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pkexec, polkitd, libqt6svg6, qt6-qpa-plugins, \
qml6-module-qtquick, qml6-module-qtquick-window, qml6-module-qtquick-controls, \
qml6-module-qtquick-templates, qml6-module-qtquick-layouts, qml6-module-qtquick-shapes, \
qml6-module-qtqml-workerscript, qml6-module-qt-labs-lottieqt")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_out}/control/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
