# SPDX-License-Identifier: MIT
# The host build: the launcher on the host layer, with its tests.
option(START_TESTS "Build the tests" ON)
option(START_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(START_BENCH "Build the benchmarks" OFF)
option(START_FUZZ "Build the fuzz targets (clang, libFuzzer)" OFF)
option(START_STATIC "Link start and run-pe statically (OFF: a dynamic position-independent executable)" ON)
# Off by default: a static position-independent start costs some 25 us a
# launch, which takes the launch past its goal (docs/performance.md, "Static
# linking").
option(START_PIE "Link the static start and run-pe as position-independent executables, where the toolchain can" OFF)

# Every object position-independent where the programs are linked as
# position-independent executables, static or dynamic, with the libraries of
# the layer in them; the default static link keeps the plain code it was
# measured with.
if(START_PIE OR NOT START_STATIC OR START_SANITIZE)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
include(CheckLinkerFlag)
check_linker_flag(CXX -static-pie START_HAVE_STATIC_PIE)
# The relative relocations of a position-independent executable packed into
# a bitmap: 44 KiB of them, 11 pages that each start faulted in, become 416
# bytes (docs/performance.md, "Static linking").
check_linker_flag(CXX LINKER:-z,pack-relative-relocs START_HAVE_PACKED_RELOCS)

# How start and run-pe are linked, and what the link gives (START_LINKED_*,
# which a test reads back from the programs):
# - static: no dynamic loader and no relocation of shared libraries at each
#   start, and half the pages to fault in (docs/performance.md, "Static
#   linking"); with START_PIE, as a position-independent executable where the
#   toolchain links one (its load address random), its relocated data
#   read-only after the start-up and every binding made then;
# - dynamic (START_STATIC off): a position-independent executable with the
#   same protections;
# - the sanitizer build: dynamic, as the sanitizers' runtime requires.
# A static link takes its kind from its own options alone: CMake's -pie (of
# the position-independent property) is kept off its command line, where it
# would make the link dynamic, and the programs' objects are compiled for it.
set(START_LINK_OPTIONS -Wl,--gc-sections)
set(START_COMPILE_OPTIONS)
set(START_PIE_LINK_OPTIONS -Wl,-z,relro -Wl,-z,now)
if(START_HAVE_PACKED_RELOCS)
    list(APPEND START_PIE_LINK_OPTIONS -Wl,-z,pack-relative-relocs)
endif()
set(START_LINKED_STATIC 0)
set(START_LINKED_PIE 1)
set(START_LINKED_HARDENED 1)
if(START_SANITIZE)
    list(APPEND START_LINK_OPTIONS -static-libstdc++ -static-libgcc)
    set(START_LINKED_HARDENED 0)
    set(START_LINK_KIND "dynamic, the sanitizers' runtime")
elseif(NOT START_STATIC)
    list(APPEND START_LINK_OPTIONS ${START_PIE_LINK_OPTIONS})
    set(START_LINK_KIND "dynamic, position-independent")
elseif(START_PIE AND START_HAVE_STATIC_PIE)
    list(APPEND START_LINK_OPTIONS -static-pie ${START_PIE_LINK_OPTIONS})
    list(APPEND START_COMPILE_OPTIONS -fPIE)
    set(START_LINKED_STATIC 1)
    set(START_LINK_KIND "static, position-independent")
else()
    list(APPEND START_LINK_OPTIONS -static)
    set(START_LINKED_STATIC 1)
    set(START_LINKED_PIE 0)
    set(START_LINKED_HARDENED 0)
    set(START_LINK_KIND "static")
endif()
message(STATUS "start and run-pe are linked: ${START_LINK_KIND}")
function(start_link_program target)
    target_link_options(${target} PRIVATE ${START_LINK_OPTIONS})
    target_compile_options(${target} PRIVATE ${START_COMPILE_OPTIONS})
    if(START_STATIC AND NOT START_SANITIZE)
        set_property(TARGET ${target} PROPERTY POSITION_INDEPENDENT_CODE)
    endif()
endfunction()

find_package(Threads REQUIRED)
if(START_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=address,undefined)
endif()

# Each function and object in a section of its own, so that the link of start
# keeps only what it reaches: less code between the routines a launch runs, and
# fewer pages of it to fault in (docs/performance.md).
add_compile_options(-ffunction-sections -fdata-sections)

# The string table, compiled from the same resource script as the Windows build's.
add_executable(rc2cpp host/tools/rc2cpp.cpp host/internal/text.cpp)
target_include_directories(rc2cpp PRIVATE host/include)
target_link_libraries(rc2cpp PRIVATE start_warnings)
set(START_STRINGS ${CMAKE_BINARY_DIR}/generated/start_strings.cpp)
add_custom_command(OUTPUT ${START_STRINGS}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND rc2cpp ${CMAKE_SOURCE_DIR}/programs/start/start.rc ${START_STRINGS}
    DEPENDS rc2cpp ${CMAKE_SOURCE_DIR}/programs/start/start.rc
    COMMENT "Compiling the string table of start.rc")

# The host layer, one file per concern, by the module it stands in for. ntdll
# has no sources: it is a module record without exports in
# host/kernel32/module.cpp, to which tests add exports through
# moss_host_register_export (host/include/moss_host.h).
file(GLOB HOST_LAYER_SOURCES CONFIGURE_DEPENDS
    host/internal/*.cpp host/kernel32/*.cpp host/user32/*.cpp host/shell32/*.cpp host/ucrt/*.cpp host/runner/image.cpp host/runner/bind.cpp)
add_library(mosshost STATIC ${HOST_LAYER_SOURCES})
target_include_directories(mosshost PUBLIC host/include)
target_link_libraries(mosshost PUBLIC Threads::Threads PRIVATE start_warnings)

# The start-up every program on the layer shares (its note, the out-of-memory
# handler, the recording of its arguments), and the host's main, which records
# the host's arguments and calls wmainCRTStartup.
add_library(mosshost_start STATIC host/entry/start.cpp)
target_link_libraries(mosshost_start PUBLIC mosshost PRIVATE start_warnings)
add_library(mosshost_entry STATIC host/entry/main.cpp)
target_link_libraries(mosshost_entry PUBLIC mosshost_start PRIVATE start_warnings)

# The launcher's routines, shared by the program and its unit tests.
add_library(start_core STATIC ${LAUNCHER_SOURCES})
target_include_directories(start_core PUBLIC include programs/start)
target_link_libraries(start_core PUBLIC mosshost PRIVATE start_warnings)

add_executable(start dlls/msvcrt/crt_wmain.cpp ${START_STRINGS})
target_link_libraries(start PRIVATE start_core mosshost_entry start_warnings)
start_link_program(start)
set_target_properties(start PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
# The runner of Windows images: a program on the layer with a main of its own,
# and without the host build's string table: an image's strings are its own.
add_executable(run-pe host/runner/main.cpp)
target_link_libraries(run-pe PRIVATE mosshost_start start_warnings)
start_link_program(run-pe)
target_compile_definitions(run-pe PRIVATE START_VERSION="${PROJECT_VERSION}")
set_target_properties(run-pe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
# The console relay, which a terminal emulator runs for a new console's window:
# a plain host program, beside the runner, where the layer looks for it.
add_executable(moss-console host/relay/main.cpp)
target_link_libraries(moss-console PRIVATE start_warnings)
start_link_program(moss-console)
set_target_properties(moss-console PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# Installed as Linux commands: the program, the runner, the console relay, the
# manual page, the shell's completion of the options, and the licence and the
# news. The program may be installed under another name (where `start` is
# taken); the runner and the relay keep their own, as the layer looks for
# `run-pe` and `moss-console` beside the program.
set(START_PROGRAM_NAME "start" CACHE STRING "The name the program is installed under")
include(GNUInstallDirs)
install(PROGRAMS $<TARGET_FILE:start> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME ${START_PROGRAM_NAME})
install(TARGETS run-pe moss-console RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES docs/start.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 RENAME ${START_PROGRAM_NAME}.1)
configure_file(completion/start.bash.in ${CMAKE_BINARY_DIR}/completion/${START_PROGRAM_NAME} @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/completion/${START_PROGRAM_NAME}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES LICENSE NEWS.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# `cpack -G DEB` in the build tree makes a Debian package of that install.
# The programs are linked statically: they depend on no package, and the
# documents and URLs they open go to the desktop's opener.
set(CPACK_PACKAGE_NAME start)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "The start developers")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The start developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "launcher of programs, documents and URLs on a Windows-compatibility layer")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "\
start opens a program, a document, a folder or a URL with the window state,
console title, priority, working directory and console policy asked for, and
can wait for the program and end with its exit code. It runs on a host layer
that implements the Windows calls it makes over POSIX; run-pe runs the
launcher's Windows image, or another x86-64 console image, on the same layer.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
include(CPack)

if(START_TESTS)
    enable_testing()
    add_subdirectory(tests)
endif()

if(START_BENCH)
    add_subdirectory(bench)
endif()

if(START_FUZZ)
    add_subdirectory(tests/fuzz)
endif()
