# The Debian package: cpack -G DEB in a build directory (scripts/package.sh makes
# both architectures and checks them with lintian).
include(GNUInstallDirs)

# The changelog names the version it describes; a new version needs its entry.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^sensor \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog begins with '${changelog_head}', not with an entry for ${PROJECT_VERSION}")
endif()
# CPack's pre-build script compresses the changelog and the manual pages in the package.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/changelog ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sensor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "sensor maintainers <sensor@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Monitoring server for Modbus RTU temperature and humidity sensors")
set(CPACK_PACKAGE_DESCRIPTION
  "sensor polls temperature and humidity sensors through Modbus RTU gateways,
over TCP or a serial line, stores the readings in SQLite, raises alarms on
limits and on sensors that stop answering, notifies people by mail, chat
robots and webhooks, forwards readings and events over MQTT, and serves a
dashboard with history, reports and exports. It runs on ARMv7 boards and
x86-64 Linux as a systemd service with a watchdog.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
else()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()
set(CPACK_STRIP_FILES TRUE)
# The libraries' packages come from dpkg-shlibdeps, which finds the libraries of the
# programs' own architecture, so a cross build's come from the armhf packages.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser for the maintainer scripts; the certificates for mail, webhooks and MQTT
# over TLS; the time zones for the local times of readings, reports and backups.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, ca-certificates, tzdata")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/sensor/install/postinst
  ${PROJECT_SOURCE_DIR}/sensor/install/prerm
  ${PROJECT_SOURCE_DIR}/sensor/install/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/cpack_compress.cmake)
include(CPack)
