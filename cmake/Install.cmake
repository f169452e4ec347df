# Installation layout and the Debian package (cpack -G DEB).
#
#   bin/vidstow                                  the service
#   share/man/man8/vidstow.8.gz                  manual page (gzip -9n)
#   share/doc/vidstow/hls.conf.example           commented example configuration
#   share/doc/vidstow/copyright, changelog.gz    Debian copyright and changelog
#   share/lintian/overrides/vidstow              tags lintian is told to expect
#   share/vidstow/viewer/{index.html,hls.min.js} browser page to serve from basedir
#   lib/systemd/system/vidstow.service, vidstow@.service, vidstow-shard@.service
#   lib/sysusers.d/vidstow.conf                  the service user
#   /etc/hls.conf                                example, only where none exists
#   /etc/vidstow/                                one NAME.conf per vidstow@NAME
#
# The files whose place or content depends on the prefix (units, /etc) are
# written at install time by cmake/InstallTime.cmake, because CPack installs
# with a prefix of its own.

set(VIDSTOW_DIST ${PROJECT_SOURCE_DIR}/dist)

# The manual page and the changelog go in compressed as Debian has them:
# gzip -9n, so that the result does not depend on the file's name or time.
find_program(VIDSTOW_GZIP gzip REQUIRED)
set(VIDSTOW_GZ_OUT ${PROJECT_BINARY_DIR}/gz)
set(VIDSTOW_GZ_FILES)
foreach(pair "man/vidstow.8|vidstow.8" "dist/debian/changelog|changelog")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 in)
  list(GET pair 1 out)
  add_custom_command(
    OUTPUT ${VIDSTOW_GZ_OUT}/${out}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VIDSTOW_GZ_OUT}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${in} ${VIDSTOW_GZ_OUT}/${out}
    COMMAND ${VIDSTOW_GZIP} -9nf ${VIDSTOW_GZ_OUT}/${out}
    DEPENDS ${PROJECT_SOURCE_DIR}/${in}
    COMMENT "Compressing ${in}"
    VERBATIM)
  list(APPEND VIDSTOW_GZ_FILES ${VIDSTOW_GZ_OUT}/${out}.gz)
endforeach()
add_custom_target(vidstow_gz ALL DEPENDS ${VIDSTOW_GZ_FILES})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VIDSTOW_DIST}/debian/changelog)

# The changelog's latest entry names the version being packaged.
file(STRINGS ${VIDSTOW_DIST}/debian/changelog vidstow_changelog_head LIMIT_COUNT 1)
if(NOT vidstow_changelog_head MATCHES "^vidstow \\(${PROJECT_VERSION}\\) ")
  message(WARNING "dist/debian/changelog starts with \"${vidstow_changelog_head}\": "
                  "add an entry for version ${PROJECT_VERSION}")
endif()

install(FILES ${VIDSTOW_GZ_OUT}/vidstow.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${VIDSTOW_DIST}/hls.conf.example ${PROJECT_SOURCE_DIR}/README.md
              ${VIDSTOW_DIST}/debian/copyright ${VIDSTOW_GZ_OUT}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${VIDSTOW_DIST}/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME vidstow)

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
set(VIDSTOW_STRIP \"${CMAKE_STRIP}\")
set(VIDSTOW_WORK \"${PROJECT_BINARY_DIR}/install-time\")
include(\"${CMAKE_CURRENT_LIST_DIR}/InstallTime.cmake\")")

# Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vidstow)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "vidstow developers <vidstow-devel@lists.vidstow.org>")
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
# The libraries, with their versions, come from dpkg-shlibdeps; the plugin
# sets that the pipelines load at run time are named here. procps has
# /bin/kill, which the units' ExecReload= runs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, procps")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS systemd)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nginx | httpd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${VIDSTOW_DIST}/debian/conffiles;${VIDSTOW_DIST}/debian/postinst;${VIDSTOW_DIST}/debian/prerm;${VIDSTOW_DIST}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/package)
include(CPack)
