# Installation layout and the Debian package (cpack -G DEB).
#
#   bin/vidstow                                  the service
#   share/man/man8/vidstow.8                     manual page
#   share/doc/vidstow/hls.conf.example           commented example configuration
#   share/vidstow/viewer/{index.html,hls.min.js} browser page to serve from basedir
#   lib/systemd/system/vidstow.service, vidstow@.service
#   lib/sysusers.d/vidstow.conf                  the service user
#   /etc/hls.conf                                example, only where none exists
#   /etc/vidstow/                                one NAME.conf per vidstow@NAME
#
# The files whose place or content depends on the prefix (units, /etc) are
# written at install time by cmake/InstallTime.cmake, because CPack installs
# with a prefix of its own.

set(VIDSTOW_DIST ${PROJECT_SOURCE_DIR}/dist)

install(FILES ${PROJECT_SOURCE_DIR}/man/vidstow.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${VIDSTOW_DIST}/hls.conf.example ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Viewer: the page and hls.js, copied from viewer/node_modules (npm ci in
# viewer/, which scripts/install-deps.sh runs).
set(VIDSTOW_HLSJS_DIR ${PROJECT_SOURCE_DIR}/viewer/node_modules/hls.js)
set(VIDSTOW_VIEWER_OUT ${PROJECT_BINARY_DIR}/viewer)
if(EXISTS ${VIDSTOW_HLSJS_DIR}/dist/hls.min.js)
  add_custom_command(
    OUTPUT ${VIDSTOW_VIEWER_OUT}/index.html ${VIDSTOW_VIEWER_OUT}/hls.min.js
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VIDSTOW_VIEWER_OUT}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/viewer/index.html ${VIDSTOW_VIEWER_OUT}/index.html
    COMMAND ${CMAKE_COMMAND} -E copy ${VIDSTOW_HLSJS_DIR}/dist/hls.min.js ${VIDSTOW_VIEWER_OUT}/hls.min.js
    DEPENDS ${PROJECT_SOURCE_DIR}/viewer/index.html ${VIDSTOW_HLSJS_DIR}/dist/hls.min.js
    COMMENT "Viewer page with hls.js")
  add_custom_target(viewer ALL DEPENDS ${VIDSTOW_VIEWER_OUT}/index.html ${VIDSTOW_VIEWER_OUT}/hls.min.js)
  install(FILES ${VIDSTOW_VIEWER_OUT}/index.html ${VIDSTOW_VIEWER_OUT}/hls.min.js
          DESTINATION ${CMAKE_INSTALL_DATADIR}/vidstow/viewer)
  install(FILES ${VIDSTOW_HLSJS_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME hls.js.LICENSE)
else()
  message(WARNING "viewer/node_modules/hls.js is missing (run 'npm ci' in viewer/): "
                  "the viewer page is neither built nor installed")
endif()

install(CODE "set(VIDSTOW_DIST \"${VIDSTOW_DIST}\")
set(VIDSTOW_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
set(VIDSTOW_WORK \"${PROJECT_BINARY_DIR}/install-time\")
include(\"${CMAKE_CURRENT_LIST_DIR}/InstallTime.cmake\")")

# Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vidstow)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "vidstow developers <vidstow@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "republishes RTSP camera streams as HLS files on disk")
set(CPACK_PACKAGE_DESCRIPTION
    "vidstow relays the live H.264 (and AAC) streams of network cameras into HLS\n"
    "playlists and MPEG-TS segments below one directory, without re-encoding,\n"
    "keeps a state file per camera and reconnects by itself. A web server\n"
    "pointed at that directory serves the streams and the bundled viewer page.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6, libstdc++6, libglib2.0-0, libgstreamer1.0-0, libgstreamer-plugins-base1.0-0, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS systemd)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nginx | httpd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${VIDSTOW_DIST}/debian/conffiles;${VIDSTOW_DIST}/debian/postinst;${VIDSTOW_DIST}/debian/prerm;${VIDSTOW_DIST}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/package)
include(CPack)
