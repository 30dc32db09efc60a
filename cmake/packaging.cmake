# Install rules and the Debian packages.
#
#   cmake --install build --prefix /usr/local    -> the two programs and their man pages
#   (cd build && cpack -G DEB)                   -> morvix-client_<version>_<arch>.deb
#                                                   morvix-collector_<version>_<arch>.deb
#
# One build makes both packages, one per install component: the client goes
# alone onto every machine of a fleet, so its package holds nothing of the
# collector and depends only on what the client links; the collector comes
# with its systemd unit, its default settings and the maintainer scripts that
# create its system user. The files under packaging/ that only make sense in a
# package (unit, defaults, copyright, changelog, lintian overrides) are
# EXCLUDE_FROM_ALL: a plain `cmake --install` leaves /etc and /lib alone.
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/hardening.cmake)

set(morvix_packaging_src ${CMAKE_SOURCE_DIR}/packaging)
set(morvix_packaging_out ${CMAKE_BINARY_DIR}/packaging)

# Debian wants man pages and changelogs compressed, with no name or time
# stamp in the gzip header so that the packages build reproducibly.
function(morvix_gzip src out)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${morvix_packaging_out}
    COMMAND gzip -9n -c ${src} > ${out}
    DEPENDS ${src})
endfunction()
morvix_gzip(${CMAKE_SOURCE_DIR}/man/morvix-client.1 ${morvix_packaging_out}/morvix-client.1.gz)
morvix_gzip(${CMAKE_SOURCE_DIR}/man/morvix-server.1 ${morvix_packaging_out}/morvix-server.1.gz)
morvix_gzip(${morvix_packaging_src}/changelog ${morvix_packaging_out}/changelog.Debian.gz)
add_custom_target(packaging_files ALL DEPENDS
  ${morvix_packaging_out}/morvix-client.1.gz
  ${morvix_packaging_out}/morvix-server.1.gz
  ${morvix_packaging_out}/changelog.Debian.gz)

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS morvix-client RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
install(FILES ${morvix_packaging_out}/morvix-client.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT client)
install(FILES ${morvix_packaging_src}/copyright ${morvix_packaging_out}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/morvix-client COMPONENT client EXCLUDE_FROM_ALL)
install(FILES ${morvix_packaging_src}/client/lintian-overrides RENAME morvix-client
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT client EXCLUDE_FROM_ALL)

install(TARGETS morvix-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT collector)
install(FILES ${morvix_packaging_out}/morvix-server.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT collector)
install(FILES ${morvix_packaging_src}/copyright ${morvix_packaging_out}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/morvix-collector COMPONENT collector EXCLUDE_FROM_ALL)
install(FILES ${morvix_packaging_src}/collector/lintian-overrides RENAME morvix-collector
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT collector EXCLUDE_FROM_ALL)
install(FILES ${morvix_packaging_src}/collector/morvix-server.service
        DESTINATION /lib/systemd/system COMPONENT collector EXCLUDE_FROM_ALL)
install(FILES ${morvix_packaging_src}/collector/default RENAME morvix-collector
        DESTINATION /etc/default COMPONENT collector EXCLUDE_FROM_ALL)
install(FILES ${morvix_packaging_src}/collector/logrotate RENAME morvix-collector
        DESTINATION /etc/logrotate.d COMPONENT collector EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morvix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "morvix maintainers <maintainers@morvix.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL client collector)
set(CPACK_DEB_COMPONENT_INSTALL ON)

# The Debian revision: the packages carry changelog.Debian, so they are not
# native packages. Keep it equal to the top entry of packaging/changelog.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SOURCE morvix)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Control files root-owned and 0644/0755, as dpkg-deb would make them.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Runtime dependencies from the shared libraries each executable links
# (dpkg-shlibdeps), so each package installs cleanly on a bare machine.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME morvix-client)
set(CPACK_DEBIAN_CLIENT_DESCRIPTION
"run a command and ship its output lines to a log collector
morvix-client runs one shell command, shows its output and returns its exit
status exactly as if it had been run directly, and ships every output line,
as it is printed, to a log collector over one client-streaming gRPC call,
tagged with the machine's Puppet certname.

A collector that is down or misbehaves is reported on standard error and
never stands in the way of the command. The client speaks HTTP/2 over TLS
itself and needs no gRPC runtime.")

set(CPACK_DEBIAN_COLLECTOR_PACKAGE_NAME morvix-collector)
# adduser: the maintainer scripts create the service's system user.
set(CPACK_DEBIAN_COLLECTOR_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_COLLECTOR_DESCRIPTION
"log collector for morvix-client, with a systemd service
morvix-server receives the output lines that morvix-client ships and keeps
every command run, with its lines, in SQLite or PostgreSQL. It lists, shows
and follows runs live from the command line, prunes old runs, and can serve
a web view of machines, runs and their lines.

This package runs it as the service morvix-server under its own system user,
with its store in /var/lib/morvix-collector and its settings in
/etc/default/morvix-collector. The service is not enabled on installation.")
set(CPACK_DEBIAN_COLLECTOR_PACKAGE_CONTROL_EXTRA
    ${morvix_packaging_src}/collector/postinst
    ${morvix_packaging_src}/collector/prerm
    ${morvix_packaging_src}/collector/postrm
    ${morvix_packaging_src}/collector/conffiles)
include(CPack)
