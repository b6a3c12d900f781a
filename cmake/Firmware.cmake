# Cross build of the firmware images for the Cortex-M0 (included by the top-level
# CMakeLists.txt when TOUCHKEY_FIRMWARE is ON).

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXECUTABLE_SUFFIX .elf)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

set(TK_CPU_FLAGS -mcpu=cortex-m0 -mthumb)
add_compile_options(
  ${TK_CPU_FLAGS} -Os
  -ffunction-sections -fdata-sections
  -ffreestanding -fno-common -fno-delete-null-pointer-checks
  -Wall -Wextra $<$<BOOL:${TOUCHKEY_WERROR}>:-Werror>
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions>
  $<$<COMPILE_LANGUAGE:CXX>:-fno-rtti>
  $<$<COMPILE_LANGUAGE:CXX>:-fno-threadsafe-statics>
  $<$<COMPILE_LANGUAGE:CXX>:-fno-use-cxa-atexit>
  -fno-unwind-tables -fno-asynchronous-unwind-tables
  -g
)
# No C library, no C++ run-time: libgcc only, for the division helpers.
add_link_options(${TK_CPU_FLAGS} -nostartfiles -nostdlib -Wl,--gc-sections -Wl,--no-warn-rwx-segments
  -Wl,--orphan-handling=error)

set(TK_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/startup/touchkey.ld)

# tk_image(<name> SOURCES ... LIBRARIES ...): links a firmware image with the
# common linker script and makes .hex, .bin, .map and a size summary beside it.
function(tk_image name)
  cmake_parse_arguments(IMG "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${IMG_SOURCES})
  target_link_libraries(${name} PRIVATE ${IMG_LIBRARIES} gcc)
  target_link_options(${name} PRIVATE
    -T${TK_LINKER_SCRIPT}
    -Wl,-Map=$<TARGET_FILE_DIR:${name}>/${name}.map
    -Wl,--cref)
  set_target_properties(${name} PROPERTIES LINK_DEPENDS ${TK_LINKER_SCRIPT})
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:${name}> $<TARGET_FILE_DIR:${name}>/${name}.hex
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${name}> $<TARGET_FILE_DIR:${name}>/${name}.bin
    COMMAND ${CMAKE_SOURCE_DIR}/tools/size-report.sh $<TARGET_FILE:${name}>
    VERBATIM)
endfunction()

add_subdirectory(device)
add_subdirectory(Tk_Lib)
add_subdirectory(drivers)
add_subdirectory(startup)
add_subdirectory(USER)
add_subdirectory(tests/images)
add_subdirectory(vboard/bench/guest)
