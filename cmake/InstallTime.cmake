# Runs at install time (cmake --install, and CPack with its own prefix), when
# CMAKE_INSTALL_PREFIX and DESTDIR are final. Expects VIDSTOW_DIST,
# VIDSTOW_BINDIR, VIDSTOW_STRIP and VIDSTOW_WORK. file(INSTALL) adds DESTDIR
# by itself; the other file commands are given it.

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR CMAKE_INSTALL_PREFIX STREQUAL "/")
  set(vidstow_etc /etc)
else()
  set(vidstow_etc ${CMAKE_INSTALL_PREFIX}/etc)
endif()
if(IS_ABSOLUTE "${VIDSTOW_BINDIR}")
  set(BINDIR ${VIDSTOW_BINDIR})
else()
  set(BINDIR ${CMAKE_INSTALL_PREFIX}/${VIDSTOW_BINDIR})
endif()
set(SYSCONFDIR ${vidstow_etc})

# A stripped install (CPack, cmake --install --strip) has had the binary
# stripped already; drop the compiler's notes as well, as Debian's tools do.
if(CMAKE_INSTALL_DO_STRIP AND VIDSTOW_STRIP AND EXISTS "$ENV{DESTDIR}${BINDIR}/vidstow")
  execute_process(COMMAND "${VIDSTOW_STRIP}" --remove-section=.comment --remove-section=.note
                          "$ENV{DESTDIR}${BINDIR}/vidstow" COMMAND_ERROR_IS_FATAL ANY)
endif()

set(vidstow_lib ${CMAKE_INSTALL_PREFIX}/lib)
if(CMAKE_INSTALL_PREFIX STREQUAL "/")
  set(vidstow_lib /usr/lib)
endif()

# systemd units with this prefix's paths, and the service user.
foreach(unit vidstow.service vidstow@.service vidstow-shard@.service)
  configure_file(${VIDSTOW_DIST}/${unit}.in ${VIDSTOW_WORK}/${unit} @ONLY)
  file(INSTALL ${VIDSTOW_WORK}/${unit} DESTINATION "${vidstow_lib}/systemd/system")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${vidstow_lib}/systemd/system/${unit}")
endforeach()
file(INSTALL ${VIDSTOW_DIST}/vidstow.sysusers DESTINATION "${vidstow_lib}/sysusers.d"
     RENAME vidstow.conf)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${vidstow_lib}/sysusers.d/vidstow.conf")

# Configuration: the example becomes hls.conf only where there is none; an
# operator's file is never replaced.
file(MAKE_DIRECTORY "$ENV{DESTDIR}${vidstow_etc}/vidstow")
if(EXISTS "$ENV{DESTDIR}${vidstow_etc}/hls.conf")
  message(STATUS "Keeping existing: $ENV{DESTDIR}${vidstow_etc}/hls.conf")
else()
  file(INSTALL ${VIDSTOW_DIST}/hls.conf.example DESTINATION "${vidstow_etc}" RENAME hls.conf
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${vidstow_etc}/hls.conf")
endif()
