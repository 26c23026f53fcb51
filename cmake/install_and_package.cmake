# What `cmake --install` puts where, and the packages CPack makes of it: a
# Debian package on Linux (tools/package: cpack -G DEB), a zip of one folder
# for Windows (cpack -G ZIP in the Windows build), a .tar.gz of the installed
# tree on macOS and the BSDs.

# The Debian package is called vorlaflash (package names are lower case), and
# its documents belong in a directory of that name.
set(CMAKE_INSTALL_DOCDIR "share/doc/vorlaflash" CACHE PATH "Documentation (README, copyright, changelog)")
include(GNUInstallDirs)

if(WIN32)
  # One folder with the program, its README and its license.
  set(VORLA_INSTALL_BINDIR .)
  set(VORLA_INSTALL_DOCDIR .)
else()
  set(VORLA_INSTALL_BINDIR ${CMAKE_INSTALL_BINDIR})
  set(VORLA_INSTALL_DOCDIR ${CMAKE_INSTALL_DOCDIR})
endif()

install(TARGETS vorlaFlash RUNTIME DESTINATION ${VORLA_INSTALL_BINDIR})
if(WIN32)
  install(FILES README.md LICENSE DESTINATION ${VORLA_INSTALL_DOCDIR})
else()
  # Debian's layout: the license in the machine-readable copyright file (a
  # second copy beside it would be one too many), and the changelog
  # compressed.
  install(FILES README.md doc/copyright DESTINATION ${VORLA_INSTALL_DOCDIR})
endif()

# The manual page, with the version filled in; compressed as man pages are
# installed on Linux when gzip is there.
if(NOT WIN32)
  set(VORLA_MAN_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/doc/vorlaFlash.1)
  configure_file(doc/vorlaFlash.1.in ${VORLA_MAN_SOURCE} @ONLY)
  find_program(VORLA_GZIP gzip)
  if(VORLA_GZIP)
    set(VORLA_MAN_PAGE ${VORLA_MAN_SOURCE}.gz)
    add_custom_command(OUTPUT ${VORLA_MAN_PAGE}
      # Short options: the BSDs' and macOS's gzip take them as GNU gzip does.
      COMMAND ${VORLA_GZIP} -9 -n -k -f ${VORLA_MAN_SOURCE}
      DEPENDS ${VORLA_MAN_SOURCE}
      VERBATIM)
  else()
    set(VORLA_MAN_PAGE ${VORLA_MAN_SOURCE})
  endif()
  add_custom_target(vorla_man_page ALL DEPENDS ${VORLA_MAN_PAGE})
  install(FILES ${VORLA_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # The way in without a console: the page, opened in the default browser.
  install(FILES doc/vorlaFlash.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES doc/vorlaFlash.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

  if(VORLA_GZIP)
    set(VORLA_CHANGELOG ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog.gz)
    add_custom_command(OUTPUT ${VORLA_CHANGELOG}
      COMMAND ${VORLA_GZIP} -9 -n -c ${CMAKE_CURRENT_SOURCE_DIR}/doc/changelog > ${VORLA_CHANGELOG}
      DEPENDS doc/changelog)
    add_custom_target(vorla_changelog ALL DEPENDS ${VORLA_CHANGELOG})
    install(FILES ${VORLA_CHANGELOG} DESTINATION ${VORLA_INSTALL_DOCDIR})
  else()
    install(FILES doc/changelog DESTINATION ${VORLA_INSTALL_DOCDIR})
  endif()

  # What Debian's dh_strip takes off an executable besides the symbols, when
  # the install strips (cpack's CPACK_STRIP_FILES, cmake --install --strip).
  # GNU strip's options: macOS's strip knows none of them, and the symbols
  # CMake's own strip takes off are all that matters there.
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${VORLA_INSTALL_BINDIR}/$<TARGET_FILE_NAME:vorlaFlash>\")
      endif()")
  endif()
endif()

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "the vorlaFlash developers")
set(CPACK_PACKAGE_CONTACT "the vorlaFlash developers <dev@vorlaflash.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION [[
vorlaFlash writes an Intel HEX file into the 2 KiB flash of an
ATtiny2313-class AVR through the serial bootloader on the chip and verifies
it; it also reads the flash back into a HEX file and starts the application.]])
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
elseif(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(CPACK_GENERATOR TGZ)
  set(CPACK_STRIP_FILES ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_PACKAGE_NAME vorlaflash)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
  # The C and C++ runtime libraries the binary links, with their versions, as
  # dpkg-shlibdeps (dpkg-dev) finds them.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_STRIP_FILES ON)
endif()
include(CPack)
