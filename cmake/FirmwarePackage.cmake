# cmake --install of the firmware build: the touch-key library and what an image
# needs around it, as the CMake package `touchkey` for the cross toolchain.
#
#   find_package(touchkey REQUIRED)
#   target_link_libraries(app PRIVATE touchkey::tk_lib touchkey::tk_drivers touchkey::tk_startup)
#
# Targets (the objects this build links into its own images):
#   touchkey::tk_lib      the library (TK_LIB.h, touch.h); its whole interface stays in
#                         the image, as in the shipped one
#   touchkey::tk_device   register primitive and map (C++ only), -mcpu=cortex-m0 -mthumb
#                         and libgcc for every target that links the package
#   touchkey::tk_drivers  GPIO and clock-enable drivers (gpio.h, rcc.h; C and C++)
#   touchkey::tk_system   SystemInit, the clock set-up the reset routine calls
#   touchkey::tk_startup  vector table, reset routine, exception handlers, and the
#                         link options: the linker script touchkey.ld, no start files
#
# Layout under the prefix: include/touchkey/, lib/touchkey/ (archives, touchkey.ld),
# lib/cmake/touchkey/ (the package and the cross toolchain file). The archives are
# Arm code, kept out of lib/ itself where a host linker would look.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TK_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/touchkey)
set(TK_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR}/touchkey)
set(TK_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/touchkey)

# The start-up objects of the images, as one archive for other projects. The vector
# table is what pulls it in (--undefined): it names the reset routine and every
# handler.
add_library(tk_startup_archive STATIC $<TARGET_OBJECTS:tk_startup> $<TARGET_OBJECTS:tk_handlers>)
set_target_properties(tk_startup_archive PROPERTIES
  OUTPUT_NAME tk_startup EXPORT_NAME tk_startup LINKER_LANGUAGE CXX)
target_link_libraries(tk_startup_archive INTERFACE tk_system)
target_link_options(tk_startup_archive INTERFACE
  "$<INSTALL_INTERFACE:-nostartfiles;-Wl,--undefined=__vector_table;-Wl,--no-warn-rwx-segments>")

# What every user of the package compiles and links with: the core, and libgcc for
# the division helpers the library calls. This build sets them for all its targets.
target_compile_options(tk_device INTERFACE "$<INSTALL_INTERFACE:${TK_CPU_FLAGS}>")
target_link_options(tk_device INTERFACE "$<INSTALL_INTERFACE:${TK_CPU_FLAGS}>")
target_link_libraries(tk_device INTERFACE "$<INSTALL_INTERFACE:gcc>")

# The targets name their source folders as include directories; installed, the
# headers are in one folder.
foreach(target tk_device tk_lib tk_drivers)
  get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
  set_property(TARGET ${target} PROPERTY INTERFACE_INCLUDE_DIRECTORIES
    "$<BUILD_INTERFACE:${dirs}>" "$<INSTALL_INTERFACE:${TK_INSTALL_INCLUDEDIR}>")
endforeach()

install(TARGETS tk_device tk_lib tk_drivers tk_system tk_startup_archive
  EXPORT touchkeyTargets
  ARCHIVE DESTINATION ${TK_INSTALL_LIBDIR})
install(FILES
    ${CMAKE_SOURCE_DIR}/Tk_Lib/TK_LIB.h
    ${CMAKE_SOURCE_DIR}/Tk_Lib/touch.h
    ${CMAKE_SOURCE_DIR}/device/reg.h
    ${CMAKE_SOURCE_DIR}/device/registers.h
    ${CMAKE_SOURCE_DIR}/device/system_clock.h
    ${CMAKE_SOURCE_DIR}/drivers/byte_enum.h
    ${CMAKE_SOURCE_DIR}/drivers/gpio.h
    ${CMAKE_SOURCE_DIR}/drivers/rcc.h
  DESTINATION ${TK_INSTALL_INCLUDEDIR})
install(FILES ${TK_LINKER_SCRIPT} DESTINATION ${TK_INSTALL_LIBDIR})
install(EXPORT touchkeyTargets NAMESPACE touchkey:: DESTINATION ${TK_INSTALL_CMAKEDIR})

configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/touchkeyConfig.cmake.in
  ${CMAKE_BINARY_DIR}/touchkeyConfig.cmake
  INSTALL_DESTINATION ${TK_INSTALL_CMAKEDIR}
  PATH_VARS TK_INSTALL_LIBDIR)
# 0.x: a minor version may change the interface. Not the pointer size of a host
# build but touchkeyConfig.cmake decides whether the project builds for the
# Cortex-M0, and says so when it does not.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/touchkeyConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion ARCH_INDEPENDENT)
install(FILES
    ${CMAKE_BINARY_DIR}/touchkeyConfig.cmake
    ${CMAKE_BINARY_DIR}/touchkeyConfigVersion.cmake
    ${CMAKE_SOURCE_DIR}/cmake/arm-none-eabi.cmake
  DESTINATION ${TK_INSTALL_CMAKEDIR})
