# The tools as a Debian package: `cpack -G DEB` in the build folder makes
# touchkey-tools_<version>_<arch>.deb of everything the host build installs
# (tk-vboard, tk-cycles, tk-bench under /usr/bin, their data under
# /usr/share/touchkey). Its dependencies are those that dpkg-shlibdeps finds for
# the programs' shared libraries, and libjs-dygraphs, whose script the report
# pages carry.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME touchkey-tools)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "touchkey")
set(CPACK_PACKAGE_CONTACT "touchkey maintainers <maintainers@users.noreply.c-seed-75917a16.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "virtual board for the Cortex-M0 touch-key firmware: run, tune and debug images without hardware")
set(CPACK_PACKAGE_DESCRIPTION
  "tk-vboard runs a firmware image that uses the touch-key library on an emulated Cortex-M0 with models of its peripherals and touch electrodes, drives it with a touch scenario and writes pass logs, waveforms, tuning reports and sweeps; it serves the GDB remote protocol. tk-cycles and tk-bench measure the library and the board.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libjs-dygraphs")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gdb-multiarch, gtkwave")
include(CPack)
