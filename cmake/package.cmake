# What `cmake --install` puts on a Linux system, and the Debian package CPack
# makes of it (`cpack -G DEB` in the build folder). Included from the top
# CMakeLists.txt once tavik and tavik-helper are defined.
#
# Layout under the prefix:
#   libexec/tavik/tavik, libexec/tavik/tavik-helper   the executables
#   bin/tavik -> ../libexec/tavik/tavik                 the command people start
#   share/applications/tavik.desktop                    the menu entry
#   share/icons/hicolor/scalable/apps/tavik.svg         its icon
#
# The helper stays beside the application, where tavik looks for the copy it
# installs (gui/helper_install.h: beside the running executable, symbolic
# links resolved), and off PATH: nobody starts it by hand. Nothing here runs
# as root or is installed setuid. The helper's system files (its root-owned
# copy, the systemd unit naming the person's uid) are written by tavik itself
# through pkexec, after the administrator prompt, so the package ships none
# of them and needs no polkit policy of its own (pkexec's default action asks
# for the administrator password).
# The pages are compiled into tavik (tavik_assets): no data files.

include(GNUInstallDirs)
foreach(dir CMAKE_INSTALL_BINDIR CMAKE_INSTALL_LIBEXECDIR CMAKE_INSTALL_DATADIR)
  if(IS_ABSOLUTE "${${dir}}")
    message(FATAL_ERROR "${dir} must be relative to the prefix (the package is relocatable)")
  endif()
endforeach()

# `cmake --install` and CPack copy what is built; they never build the whole
# tree first (the package needs two targets, the tests are not shipped).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(tavik_appdir "${CMAKE_INSTALL_LIBEXECDIR}/tavik")
install(TARGETS tavik tavik-helper RUNTIME DESTINATION "${tavik_appdir}")
file(RELATIVE_PATH tavik_link_target "/${CMAKE_INSTALL_BINDIR}" "/${tavik_appdir}/tavik")
# The manifest names installed files without DESTDIR, as file(INSTALL) does.
install(CODE "
  set(link \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tavik\")
  message(STATUS \"Installing: \$ENV{DESTDIR}\${link} -> ${tavik_link_target}\")
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  file(REMOVE \"\$ENV{DESTDIR}\${link}\")
  file(CREATE_LINK \"${tavik_link_target}\" \"\$ENV{DESTDIR}\${link}\" SYMBOLIC)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${link}\")
")
install(FILES "${PROJECT_SOURCE_DIR}/packaging/linux/tavik.desktop"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
install(FILES "${PROJECT_SOURCE_DIR}/src/gui/frontend/dist/tavik-zarn.svg"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps" RENAME tavik.svg)

set(TAVIK_PACKAGE_MAINTAINER "tavik maintainers <maintainers@users.noreply.c-seed-56def45b.example>"
    CACHE STRING "The Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavik)
set(CPACK_PACKAGE_VENDOR "tavik")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop VPN client for the Zarn service")
set(CPACK_PACKAGE_DESCRIPTION
    "tavik connects the desktop to the Zarn service: a local proxy, or the whole
system through a TUN device run by a small privileged helper.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY tavik)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TAVIK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries come from dpkg-shlibdeps (package dpkg-dev); the rest
# are commands tavik runs: pkexec for the administrator prompt, "ip route"
# for the default route. gsettings and its proxy schemas change the system
# proxy on GNOME only.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pkexec | policykit-1, iproute2")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libglib2.0-bin, gsettings-desktop-schemas")
include(CPack)
