# Sanitizer and fuzzing builds of the host code. Included by the host build only:
# the firmware's cross build configures the top-level file with TOUCHKEY_FIRMWARE=ON
# and returns before this, so its flags never change.
#
#   TOUCHKEY_SANITIZE  list for -fsanitize= on every host target, e.g. address,undefined
#                      (the `sanitize` and `fuzz` presets); any finding aborts the run.
#   TOUCHKEY_FUZZ      build the libFuzzer targets of tests/fuzz (clang) instead of the
#                      test suites (the `fuzz` preset).
set(TOUCHKEY_SANITIZE "" CACHE STRING "Sanitizers for the host code (-fsanitize= list), empty for none")
option(TOUCHKEY_FUZZ "Build the fuzz targets (clang, libFuzzer) instead of the test suites" OFF)

if(TOUCHKEY_SANITIZE)
  add_compile_options(-fsanitize=${TOUCHKEY_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${TOUCHKEY_SANITIZE})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 with the sanitizers' instrumentation warns of uninitialised members
    # inside libstdc++'s own std::regex and std::function (tests that use
    # std::regex); those are false positives of the instrumented code, which
    # the sanitizers themselves check at run time.
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()

if(TOUCHKEY_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TOUCHKEY_FUZZ needs clang (libFuzzer); this is ${CMAKE_CXX_COMPILER_ID}. Use the fuzz preset.")
  endif()
  # Coverage feedback for all host code; only the fuzz executables link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
