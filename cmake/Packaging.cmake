# Installing and the Debian package (`make package`): the programs, the desktop
# entry and icon (src/ui.cmake), the udev rule (top CMakeLists.txt), the
# manual pages and the recorder's systemd unit. The package is made from a
# build whose prefix is /usr, as the unit and the udev rule expect.
include(GNUInstallDirs)

install(TARGETS velmon RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Installed under a name of its own: "testcounter" alone says nothing in /usr/bin.
install(PROGRAMS $<TARGET_FILE:testcounter> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME vel-testcounter)

# The recorder's unit, with velmon where this build installs it. systemd also
# reads units under /usr/local/lib/systemd/system, so the relative folder fits
# every prefix.
set(VEL_SYSTEMD_UNIT_SOURCE ${PROJECT_SOURCE_DIR}/packaging/systemd/vel-recorder@.service)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VEL_SYSTEMD_UNIT_SOURCE})
file(READ ${VEL_SYSTEMD_UNIT_SOURCE} VEL_UNIT_TEXT)
string(REPLACE "/usr/bin/velmon" "${CMAKE_INSTALL_FULL_BINDIR}/velmon" VEL_UNIT_TEXT "${VEL_UNIT_TEXT}")
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/packaging/vel-recorder@.service CONTENT "${VEL_UNIT_TEXT}")
install(FILES ${CMAKE_BINARY_DIR}/packaging/vel-recorder@.service DESTINATION lib/systemd/system)

# Manual pages, made by help2man from the programs' own --help at build time
# and the sections --help has no room for (packaging/man/*.h2m): the pages
# cannot drift from the usage texts.
if(VEL_BUILD_MAN)
  find_program(HELP2MAN help2man REQUIRED)
  find_program(GZIP gzip REQUIRED)
  set(VEL_MAN_DIR ${CMAKE_BINARY_DIR}/man)
  set(VEL_MAN_PAGES)
  # vel_add_man_page(program target name-line): <program>.1 for the tests, and
  # <program>.1.gz to install.
  function(vel_add_man_page program target what)
    set(include ${PROJECT_SOURCE_DIR}/packaging/man/${program}.h2m)
    set(page ${VEL_MAN_DIR}/${program}.1)
    add_custom_command(OUTPUT ${page} ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${VEL_MAN_DIR}
      # The Qt program prints its help before it needs a display.
      COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
              ${HELP2MAN} --no-info --no-discard-stderr --section=1
              --version-string=${PROJECT_VERSION} --name=${what} --include=${include}
              --output=${page} $<TARGET_FILE:${target}>
      COMMAND ${GZIP} -9nf -k ${page}
      DEPENDS ${target} ${include}
      VERBATIM)
    set(VEL_MAN_PAGES ${VEL_MAN_PAGES} ${page} PARENT_SCOPE)
    install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endfunction()
  vel_add_man_page(velmon velmon "headless monitor and recorder for phase and frequency counters")
  if(VEL_BUILD_UI)
    vel_add_man_page(VEL_App VEL_App "measure, plot and log phase and frequency with multi-channel counters")
  endif()
  add_custom_target(man_pages ALL DEPENDS ${VEL_MAN_PAGES})
endif()

# The Debian package: vel_<version>_<arch>.deb, its library dependencies
# found by dpkg-shlibdeps from the programs themselves.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "VEL")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Measurement program for multi-channel phase and frequency counters")
set(CPACK_PACKAGE_DESCRIPTION "VEL_App shows, plots and logs the phases and frequencies of multi-channel
counters on serial lines, USB, the network and CAN. velmon is its command-line
monitor and headless recorder; vel-recorder@.service runs the recorder of a
settings file in /etc/vel as a system service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "VEL developers <vel@localhost>")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES TRUE)
# The unit and the udev rule are read anew when the package comes and goes.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "The Debian package wants the prefix /usr (make package configures build/package so)")
endif()
include(CPack)
