# Install rules and the Debian package.
#
#   cmake --install build --prefix /usr/local
#   (cd build && cpack -G DEB)     -> morvix_<version>_<arch>.deb
include(GNUInstallDirs)

install(TARGETS morvix-client morvix-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES man/morvix-client.1 man/morvix-server.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morvix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "morvix maintainers <maintainers@morvix.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "run a command and ship its output lines to a log server over gRPC")
set(CPACK_PACKAGE_DESCRIPTION
    "morvix-client runs one shell command, mirrors its output and exit status,
and ships every output line, as it is printed, to a log server over one
client-streaming gRPC call, tagged with the machine's Puppet certname.
morvix-server is a reference log server for demonstrations and tests.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Runtime dependencies from the shared libraries the executables link
# (dpkg-shlibdeps), so the package installs cleanly on a bare machine.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
