# Installation and the Debian package: cmake --build build --target package
# gives build/zovezeri_<version>_<arch>.deb.
# The maintainer, in the package's control file and its changelog: give the
# real one with -DZOVEZERI_MAINTAINER="Name <address>".
set(ZOVEZERI_MAINTAINER "zovezeri developers <dev@zovezeri.example>"
    CACHE STRING "Maintainer of the Debian package (name <address>)")

install(TARGETS zovezeri RUNTIME DESTINATION sbin)
# The command tool keeps its name; the fleet simulator gets a name of its
# own on PATH; every other tool (the datagram fuzzer) is a test program and
# lives in the package's own folder.
foreach(tool ${ZOVEZERI_TOOLS})
  if(tool STREQUAL "zovezeri_ctl")
    install(TARGETS ${tool} RUNTIME DESTINATION bin)
  elseif(tool STREQUAL "zovezeri_api")
    # A service beside the server (its file name: zovezeri-api).
    install(TARGETS ${tool} RUNTIME DESTINATION sbin)
  elseif(tool STREQUAL "fleet_sim")
    # Installed (and stripped) as a target, then renamed in place.
    install(TARGETS ${tool} RUNTIME DESTINATION bin)
    install(CODE "file(RENAME \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/fleet_sim\"
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/zovezeri-fleet-sim\")")
  else()
    install(TARGETS ${tool} RUNTIME DESTINATION lib/zovezeri)
  endif()
endforeach()
install(FILES db/schema.sql DESTINATION share/zovezeri)

# Manual pages of the programs on PATH, made by help2man from their --help
# and --version (scripts/bootstrap installs it), compressed as Debian wants
# them. The fuzzing build makes none: its programs are not installed.
find_program(HELP2MAN help2man)
if(NOT HELP2MAN AND NOT ZOVEZERI_FUZZ)
  message(WARNING "help2man not found: no manual pages (scripts/bootstrap installs it)")
endif()
set(ZOVEZERI_MAN_PAGES)
function(zovezeri_man_page target page section description)
  if(NOT HELP2MAN OR ZOVEZERI_FUZZ)
    return()
  endif()
  set(dir ${CMAKE_BINARY_DIR}/man)
  set(out ${dir}/${page}.${section}.gz)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${HELP2MAN} --no-info --section=${section} --name=${description}
            --output=${dir}/${page}.${section} $<TARGET_FILE:${target}>
    COMMAND gzip -9nf ${dir}/${page}.${section}
    DEPENDS ${target}
    COMMENT "Manual page ${page}(${section})"
    VERBATIM)
  install(FILES ${out} DESTINATION share/man/man${section})
  set(ZOVEZERI_MAN_PAGES ${ZOVEZERI_MAN_PAGES} ${out} PARENT_SCOPE)
endfunction()
zovezeri_man_page(zovezeri zovezeri 8 "SMS server for a fleet of GSM gateway lines")
zovezeri_man_page(zovezeri_ctl zovezeri_ctl 1 "command tool of the zovezeri SMS server")
zovezeri_man_page(zovezeri_api zovezeri-api 8 "HTTP API of the zovezeri SMS server")
zovezeri_man_page(fleet_sim zovezeri-fleet-sim 1 "plays gateway lines against a zovezeri server")
if(ZOVEZERI_MAN_PAGES)
  add_custom_target(zovezeri_man ALL DEPENDS ${ZOVEZERI_MAN_PAGES})
endif()

# Documentation: the setting-up steps, the copyright and the changelog
# (compressed as Debian wants it: gzip -9n, no time stamp in it).
configure_file(packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
set(ZOVEZERI_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${ZOVEZERI_CHANGELOG_GZ}
                   COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/packaging/changelog > ${ZOVEZERI_CHANGELOG_GZ}
                   DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog VERBATIM)
add_custom_target(zovezeri_changelog ALL DEPENDS ${ZOVEZERI_CHANGELOG_GZ})
install(FILES packaging/README.Debian packaging/copyright ${ZOVEZERI_CHANGELOG_GZ}
        DESTINATION share/doc/zovezeri)
# The SMPP page: settings, accounts, codings, receipts, a Kannel example.
install(FILES docs/smpp.md DESTINATION share/doc/zovezeri)

# Outside the prefix: the settings file (a conffile, shipped 0640 so the
# password is never readable by all, not even before postinst gives it to
# the group zovezeri with dpkg-statoverride, which upgrades keep) and the
# unit, where systemd looks for a package's units.
install(FILES packaging/config.inc.php DESTINATION /etc/zovezeri
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES packaging/zovezeri.service packaging/zovezeri-api.service
        DESTINATION /lib/systemd/system)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zovezeri)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ZOVEZERI_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SMS server for a fleet of GSM gateway lines")
set(CPACK_PACKAGE_DESCRIPTION
    "zovezeri serves the lines (SIM channels) of MiVO GSM gateways over UDP.
It keeps a registry of the lines from their keepalives, stores every SMS
they receive in MariaDB and forwards it by mail, HTTP and a JSON web-hook,
sends queued SMS jobs through many lines in parallel with retries and
failover, records delivery reports and call records, runs USSD balance
checks and recharges SIM cards.
.
A PHP web interface shares its database and sends it short UDP commands.
The package holds the server (run as the systemd service zovezeri), its
HTTP API for applications (the service zovezeri-api), the command tool
zovezeri_ctl, the fleet simulator zovezeri-fleet-sim and the database
schema.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "mariadb-server, php-cli")
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
# The maintainer scripts make the user zovezeri and enable the service; the
# settings file is a conffile, so an upgrade keeps the administrator's.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm
    ${CMAKE_SOURCE_DIR}/packaging/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

if(ZOVEZERI_TESTS)
  # Builds the package, unpacks it in a scratch root and runs what it
  # installed; checks the unit and the package with systemd-analyze and
  # lintian.
  add_test(NAME package_test
           COMMAND ${CMAKE_SOURCE_DIR}/packaging/test-package ${CMAKE_BINARY_DIR})
  set_tests_properties(package_test PROPERTIES TIMEOUT 600 RUN_SERIAL ON)
endif()
