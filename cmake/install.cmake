# Installation and Debian packaging of brindlesync.
#
#   cmake --install <build> [--prefix /usr/local]      # from source
#   scripts/package.sh                                   # .deb through CPack
#
# Installs the job, its manual page, an example settings file, the operations guide, the
# copyright notice and changelog that Debian requires, the systemd service and timer, and
# their templates for several organisations on one host (brindlesync@NAME, with the helper
# that publishes their metrics). The sandbox and the tests are development tools and are
# not installed.
#
# The unit files and the manual page name installed paths (ExecStart=, FILES). Those paths
# depend on the prefix, which is only final at install time (`cmake --install --prefix`,
# or CPack's packaging prefix), so both are filled in by the install step itself rather
# than when the project is configured.

include(GNUInstallDirs)

# The settings file lives in /etc whatever the prefix: systemd and the administrators
# look for it there, and the package's maintainer scripts make this directory.
set(BRINDLESYNC_CONFIG_DIR "/etc/brindlesync")
set(BRINDLESYNC_ENV_FILE "${BRINDLESYNC_CONFIG_DIR}/brindlesync.env")

# Relative to the prefix: /usr/lib/systemd/system for the package, and
# /usr/local/lib/systemd/system for a source install (both on systemd's search path).
set(BRINDLESYNC_UNIT_DIR "lib/systemd/system" CACHE STRING
  "Where the systemd units go, relative to the install prefix")
# Helpers that the units run and nobody types: Debian's place for a package's private
# programs, /usr/lib/brindlesync.
set(BRINDLESYNC_LIBEXEC_DIR "lib/brindlesync")

set(_bs_packaging "${PROJECT_SOURCE_DIR}/packaging")

install(TARGETS brindlesync RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The copyright file goes uncompressed, as Debian requires (and so does the changelog, but
# compressed, below).
install(FILES "${_bs_packaging}/brindlesync.env.example" "${PROJECT_SOURCE_DIR}/docs/operations.md"
  "${_bs_packaging}/prometheus/brindlesync.rules.yml"
  "${_bs_packaging}/prometheus/prometheus.yml" "${_bs_packaging}/debian/copyright"
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The example notification unit for OnFailure=, not installed as a unit: the administrator
# chooses to.
install(FILES "${_bs_packaging}/systemd/examples/brindlesync-failure@.service"
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# Lintian's overrides, each with its reason (read by lintian from the installed package).
install(FILES "${_bs_packaging}/debian/lintian-overrides"
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME brindlesync)

# Units and manual page, filled in with the paths of this installation. file(INSTALL)
# honours DESTDIR and records the files in install_manifest.txt like the rules above.
install(CODE "
  set(_prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(BRINDLESYNC_CONFIG_DIR \"${BRINDLESYNC_CONFIG_DIR}\")
  set(BRINDLESYNC_ENV_FILE \"${BRINDLESYNC_ENV_FILE}\")
  set(BRINDLESYNC_BIN_PATH \"\${_prefix}/${CMAKE_INSTALL_BINDIR}/brindlesync\")
  set(BRINDLESYNC_DOC_DIR \"\${_prefix}/${CMAKE_INSTALL_DOCDIR}\")
  set(BRINDLESYNC_UNIT_DIR \"\${_prefix}/${BRINDLESYNC_UNIT_DIR}\")
  set(BRINDLESYNC_LIBEXEC_DIR \"\${_prefix}/${BRINDLESYNC_LIBEXEC_DIR}\")
  # One scratch folder per destination, so that two installs from this build (a test
  # and a packaging run, say) never share one.
  string(MD5 _dest \"\$ENV{DESTDIR}\${_prefix}\")
  set(_gen \"${PROJECT_BINARY_DIR}/packaging-generated/\${_dest}\")
  file(REMOVE_RECURSE \"\${_gen}\")
  configure_file(\"${_bs_packaging}/systemd/brindlesync.service.in\"
    \"\${_gen}/units/brindlesync.service\" @ONLY)
  configure_file(\"${_bs_packaging}/systemd/brindlesync.timer\"
    \"\${_gen}/units/brindlesync.timer\" COPYONLY)
  configure_file(\"${_bs_packaging}/systemd/brindlesync@.service.in\"
    \"\${_gen}/units/brindlesync@.service\" @ONLY)
  configure_file(\"${_bs_packaging}/systemd/brindlesync@.timer\"
    \"\${_gen}/units/brindlesync@.timer\" COPYONLY)
  configure_file(\"${_bs_packaging}/brindlesync.1.in\" \"\${_gen}/man/brindlesync.1\" @ONLY)
  configure_file(\"${_bs_packaging}/debian/changelog\" \"\${_gen}/doc/changelog\" COPYONLY)
  # Debian ships manual pages and changelogs compressed; man and zless read them either
  # way. -n keeps the archive free of the build's time stamp.
  execute_process(COMMAND gzip -9nf \"\${_gen}/man/brindlesync.1\" \"\${_gen}/doc/changelog\"
    COMMAND_ERROR_IS_FATAL ANY)
  file(INSTALL DESTINATION \"\${BRINDLESYNC_UNIT_DIR}\" TYPE FILE
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    FILES \"\${_gen}/units/brindlesync.service\" \"\${_gen}/units/brindlesync.timer\"
          \"\${_gen}/units/brindlesync@.service\" \"\${_gen}/units/brindlesync@.timer\")
  file(INSTALL DESTINATION \"\${_prefix}/${CMAKE_INSTALL_MANDIR}/man1\" TYPE FILE
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    FILES \"\${_gen}/man/brindlesync.1.gz\")
  file(INSTALL DESTINATION \"\${BRINDLESYNC_DOC_DIR}\" TYPE FILE
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    FILES \"\${_gen}/doc/changelog.gz\")
  file(REMOVE_RECURSE \"\${_gen}\")
")

install(PROGRAMS "${_bs_packaging}/systemd/publish-metrics"
  "${_bs_packaging}/prometheus/render-rules"
  DESTINATION ${BRINDLESYNC_LIBEXEC_DIR})

# --- Debian package ---------------------------------------------------------------------
set(CPACK_GENERATOR "DEB")
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_NAME "brindlesync")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "brindlesync")
# Whoever builds and distributes the package answers for it: they set their own name and
# address (-DBRINDLESYNC_PACKAGE_MAINTAINER="Name <address>", or scripts/package.sh
# --maintainer). The default names the project on a .invalid domain (RFC 2606), which no one
# can own, so mail to it goes nowhere rather than to a stranger; lintian accepts it, since
# its bogus-mail-host check rejects only host names that are not domains (localhost).
set(_bs_default_maintainer "brindlesync maintainers <maintainers@brindlesync.invalid>")
set(BRINDLESYNC_PACKAGE_MAINTAINER "${_bs_default_maintainer}"
  CACHE STRING "Maintainer field of the Debian package: Name <address>")
# Build directories made before keep the former default, on localhost, in their cache. It
# was nobody's choice, so it gives way to the new one instead of stopping them below.
if(BRINDLESYNC_PACKAGE_MAINTAINER STREQUAL "brindlesync maintainers <brindlesync@localhost>")
  set_property(CACHE BRINDLESYNC_PACKAGE_MAINTAINER PROPERTY VALUE "${_bs_default_maintainer}")
  set(BRINDLESYNC_PACKAGE_MAINTAINER "${_bs_default_maintainer}")
endif()
# One name and one address on a dotted domain; dpkg would take less, lintian would not.
if(NOT BRINDLESYNC_PACKAGE_MAINTAINER MATCHES "^[^<>@,]+ <[^<>@ ]+@[^<>@ ]+\\.[^<>@ .]+>$")
  message(FATAL_ERROR "BRINDLESYNC_PACKAGE_MAINTAINER must read \"Name <user@domain.tld>\", "
    "not \"${BRINDLESYNC_PACKAGE_MAINTAINER}\"")
endif()
set(CPACK_PACKAGE_CONTACT "${BRINDLESYNC_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${BRINDLESYNC_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "nightly sync of a Salesforce org with an RMM server, with a Teams report")
# Line breaks are kept: the control file wants lines that fit a terminal.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "brindlesync is an unattended batch job. Each run writes the identity of the\n"
  "Salesforce client accounts to the matching RMM organisations, upserts every\n"
  "RMM inventory agent into Salesforce as an Asset_RMM__c record, writes the\n"
  "active Salesforce contacts to the RMM as users, and posts a run summary to a\n"
  "Microsoft Teams channel.\n"
  "A systemd service and a nightly timer are included; the timer is not enabled\n"
  "until the administrator has written /etc/brindlesync/brindlesync.env. Template\n"
  "units (brindlesync@NAME.timer, settings in /etc/brindlesync/NAME.env) serve\n"
  "several organisations from one host.")
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "systemd | cron")
# A package always installs under /usr, whatever prefix the build was configured with;
# DESTDIR staging keeps CMAKE_INSTALL_PREFIX equal to it while the units are filled in.
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_INSTALL_PREFIX "/usr")
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
# cpack (and `make install`) install what is built and build nothing themselves: without
# this they would first build every target, tests and benchmarks included.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${_bs_packaging}/debian/postinst;${_bs_packaging}/debian/prerm;${_bs_packaging}/debian/postrm")

# The library dependencies are read off the binary by dpkg-shlibdeps (package dpkg-dev)
# when it is there; otherwise the list below, which matches what the job links on
# Debian 12. The CA store is used at run time, not linked, so it is always named.
find_program(BRINDLESYNC_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(BRINDLESYNC_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6, libstdc++6, libgcc-s1, libcurl4, libsimdjson14, libre2-9, libpugixml1v5, libfmt9, ca-certificates")
endif()

include(CPack)
