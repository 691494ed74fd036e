# SPDX-License-Identifier: MIT
# The Windows build: a PE32+ console program on the platform's own DLLs, with
# our own process entry and no runtime of the compiler's.
enable_language(RC)

set(CMAKE_CXX_STANDARD_LIBRARIES "")
set(CMAKE_C_STANDARD_LIBRARIES "")

add_executable(start dlls/msvcrt/crt_wmain.cpp ${LAUNCHER_SOURCES} programs/start/start.rc)
target_include_directories(start PRIVATE include programs/start)
target_compile_definitions(start PRIVATE UNICODE _UNICODE _UCRT __MSVCRT_VERSION__=0x1400
                                         __USE_MINGW_ANSI_STDIO=0 WIN32_LEAN_AND_MEAN)
target_compile_options(start PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-stack-protector
                              -fno-asynchronous-unwind-tables -nostdinc++ -Os>)
# Only kernel32, user32, shell32 and ucrtbase are imported; libgcc is linked
# statically for the stack probe that large stack frames need.
# Stripped: no debug sections (the static libgcc brings its own), which would
# be mapped with the image, and no symbol table. Where each routine lies is in
# the linker's map beside the image.
target_link_options(start PRIVATE -nostdlib -Wl,-e,wmainCRTStartup -Wl,--subsystem,console -Wl,-s
                                  -Wl,-Map,${CMAKE_BINARY_DIR}/start.map)
target_link_libraries(start PRIVATE ucrtbase kernel32 user32 shell32 gcc start_warnings)
set_target_properties(start PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin OUTPUT_NAME start)

# Where the image is, for the host build's checks of it (tests/e2e/pe_test.cpp).
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/start-image.txt CONTENT "$<TARGET_FILE:start>\n")

include(GNUInstallDirs)
install(TARGETS start RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
