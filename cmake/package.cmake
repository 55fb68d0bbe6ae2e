# Debian package: cmake --build <dir> --target package
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sensor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "sensor maintainers <sensor@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Monitoring server for Modbus RTU temperature and humidity sensors")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
else()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libsqlite3-0, libcurl4, libssl3, libsodium23, libmosquitto1, libmicrohttpd12, zlib1g, ca-certificates, adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/sensor/install/postinst
  ${PROJECT_SOURCE_DIR}/sensor/install/prerm
  ${PROJECT_SOURCE_DIR}/sensor/install/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
