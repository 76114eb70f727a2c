# Installation and the Debian package: cmake --build build --target package
# gives build/zovezeri_<version>_<arch>.deb.
install(TARGETS zovezeri RUNTIME DESTINATION sbin)
if(ZOVEZERI_TOOLS)
  install(TARGETS ${ZOVEZERI_TOOLS} RUNTIME DESTINATION bin)
endif()
install(FILES db/schema.sql DESTINATION share/zovezeri)
install(FILES packaging/README.Debian DESTINATION share/doc/zovezeri RENAME README)
# The unit lives outside the prefix, where systemd looks for a package's units.
install(FILES packaging/zovezeri.service DESTINATION /lib/systemd/system)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zovezeri)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "zovezeri maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SMS server for a fleet of GSM gateway lines")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "mariadb-server, php-cli")
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
include(CPack)

if(ZOVEZERI_TESTS)
  # Builds the package, unpacks it in a scratch root and runs what it installed.
  add_test(NAME package_test
           COMMAND ${CMAKE_SOURCE_DIR}/packaging/test-package ${CMAKE_BINARY_DIR})
  set_tests_properties(package_test PROPERTIES TIMEOUT 600 RUN_SERIAL ON)
endif()
