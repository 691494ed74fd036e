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
# the layer in them. The default static link keeps the code it was measured
# with: code for a position-independent executable, which the distributions'
# compilers make by default, and which run-pe, always position-independent
# (below), needs of the layer it links.
if(START_PIE OR NOT START_STATIC OR START_SANITIZE)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
else()
    add_compile_options(-fPIE)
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
# The build tree's own path (of the generated sources) is written into the
# objects relative to it, so that one source gives the same programs and the
# same package in any build folder; the package preset maps the source tree's.
add_compile_options(-ffile-prefix-map=${CMAKE_BINARY_DIR}=.)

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

# One folder a library, each below the ones that use it:
# - host/pe: the PE image's reader, checker and mapper, which depends on no
#   other part of the layer (kernel32 checks an image with it before it runs
#   one, the runner maps one with it);
# - the layer, one file per concern, by the module it stands in for. ntdll has
#   no sources: it is a module record without exports in
#   host/kernel32/module.cpp, to which tests add exports through
#   moss_host_register_export (host/include/moss_host.h);
# - host/bind: the bindings of an image's imports to the layer's calls;
# - host/runner: the runner's main (below, run-pe).
file(GLOB HOST_PE_SOURCES CONFIGURE_DEPENDS host/pe/*.cpp)
add_library(mosspe STATIC ${HOST_PE_SOURCES})
target_link_libraries(mosspe PRIVATE start_warnings)
file(GLOB HOST_LAYER_SOURCES CONFIGURE_DEPENDS
    host/internal/*.cpp host/kernel32/*.cpp host/user32/*.cpp host/shell32/*.cpp host/ucrt/*.cpp)
add_library(mosshost STATIC ${HOST_LAYER_SOURCES})
target_include_directories(mosshost PUBLIC host/include)
target_link_libraries(mosshost PUBLIC mosspe Threads::Threads PRIVATE start_warnings)
add_library(mossbind STATIC host/bind/bind.cpp)
target_link_libraries(mossbind PUBLIC mosshost PRIVATE start_warnings)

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
#
# It keeps out of the way of the images it maps: every base a Windows process
# can have, from 0x10000 up to the host's own mappings, must be free for an
# image without relocations, and a program linked at a fixed address lies at
# 0x400000, the base of many such images. So the runner is always a
# position-independent executable, which the kernel maps high: static where
# start is static (a static PIE), else as start is linked.
if(START_LINKED_PIE)
    set(RUN_PE_LINK_OPTIONS ${START_LINK_OPTIONS})
    set(RUN_PE_LINKED_STATIC ${START_LINKED_STATIC})
    set(RUN_PE_LINKED_HARDENED ${START_LINKED_HARDENED})
elseif(START_HAVE_STATIC_PIE)
    set(RUN_PE_LINK_OPTIONS -Wl,--gc-sections -static-pie ${START_PIE_LINK_OPTIONS})
    set(RUN_PE_LINKED_STATIC 1)
    set(RUN_PE_LINKED_HARDENED 1)
else()
    set(RUN_PE_LINK_OPTIONS -Wl,--gc-sections -pie ${START_PIE_LINK_OPTIONS})
    set(RUN_PE_LINKED_STATIC 0)
    set(RUN_PE_LINKED_HARDENED 1)
endif()
set(RUN_PE_LINKED_PIE 1)
add_executable(run-pe host/runner/main.cpp)
target_link_libraries(run-pe PRIVATE mossbind mosshost_start start_warnings)
target_link_options(run-pe PRIVATE ${RUN_PE_LINK_OPTIONS})
# Its own -pie where it needs one; no other from the position-independent property.
set_property(TARGET run-pe PROPERTY POSITION_INDEPENDENT_CODE)
target_compile_definitions(run-pe PRIVATE START_VERSION="${PROJECT_VERSION}")
set_target_properties(run-pe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
# The console relay, which a terminal emulator runs for a new console's window:
# a plain host program, beside the runner, where the layer looks for it.
add_executable(moss-console host/relay/main.cpp)
target_link_libraries(moss-console PRIVATE start_warnings)
start_link_program(moss-console)
set_target_properties(moss-console PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# Installed as Linux commands: the programs, each with its manual page
# (docs/NAME.1, compressed, as its program is named), the shell's completion
# of start's options, and the copyright and the changelog where a Debian
# package keeps them. The program may be installed under another name (where
# `start` is taken): that is its output name, so the build tree holds it under
# that name too and every program is installed (and stripped) as a target;
# the runner and the console relay keep their own, as the layer looks for
# `run-pe` and `moss-console` beside the program. A program added to START_INSTALLED_PROGRAMS is installed the same
# way, with its page.
set(START_PROGRAM_NAME "start" CACHE STRING "The name the program is installed under")
set_target_properties(start PROPERTIES OUTPUT_NAME ${START_PROGRAM_NAME})
set(START_INSTALLED_PROGRAMS start run-pe moss-console)
include(GNUInstallDirs)
find_program(START_GZIP gzip REQUIRED)
# gzip -n: no name and no time stamp in the compressed file, so that the same
# text gives the same bytes.
function(start_install_compressed source name destination)
    set(compressed ${CMAKE_BINARY_DIR}/install/${name}.gz)
    add_custom_command(OUTPUT ${compressed}
        COMMAND sh -c "\"$1\" -9nc <\"$2\" >\"$3\"" sh ${START_GZIP} ${source} ${compressed}
        DEPENDS ${source} COMMENT "Compressing ${name}" VERBATIM)
    add_custom_target(install_${name} ALL DEPENDS ${compressed})
    install(FILES ${compressed} DESTINATION ${destination})
endfunction()
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/install)
foreach(program IN LISTS START_INSTALLED_PROGRAMS)
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    get_target_property(installed_name ${program} OUTPUT_NAME)
    if(NOT installed_name)
        set(installed_name ${program})
    endif()
    start_install_compressed(${CMAKE_SOURCE_DIR}/docs/${program}.1 ${installed_name}.1 ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
configure_file(completion/start.bash.in ${CMAKE_BINARY_DIR}/completion/${START_PROGRAM_NAME} @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/completion/${START_PROGRAM_NAME}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
# The news, as a native Debian package's changelog.
set(START_MAINTAINER "The start developers <start-devel@lists.start.invalid>")
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/install/changelog
    COMMAND ${CMAKE_COMMAND} -DNEWS=${CMAKE_SOURCE_DIR}/NEWS.md -DPACKAGE=${PROJECT_NAME}
            -DMAINTAINER=${START_MAINTAINER} -DOUTPUT=${CMAKE_BINARY_DIR}/install/changelog
            -P ${CMAKE_SOURCE_DIR}/cmake/debian-changelog.cmake
    DEPENDS ${CMAKE_SOURCE_DIR}/NEWS.md ${CMAKE_SOURCE_DIR}/cmake/debian-changelog.cmake
    COMMENT "Writing the changelog from NEWS.md" VERBATIM)
start_install_compressed(${CMAKE_BINARY_DIR}/install/changelog changelog ${CMAKE_INSTALL_DOCDIR})
# The copyright in Debian's machine-readable form, made from LICENSE: its
# notice, and its text as the licence's (Expat is that form's name for this
# MIT text).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/LICENSE)
file(STRINGS ${CMAKE_SOURCE_DIR}/LICENSE licence_lines)
list(FILTER licence_lines EXCLUDE REGEX "^MIT License$")
set(licence_text "")
foreach(line IN LISTS licence_lines)
    if(line MATCHES "^Copyright \\(c\\) (.+)$")
        set(copyright_notice ${CMAKE_MATCH_1})
    elseif(line STREQUAL "")
        string(APPEND licence_text " .\n")
    else()
        string(APPEND licence_text " ${line}\n")
    endif()
endforeach()
string(REGEX REPLACE "^( \\.\n)+" "" licence_text "${licence_text}")
file(WRITE ${CMAKE_BINARY_DIR}/install/copyright "\
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}

Files: *
Copyright: ${copyright_notice}
License: Expat
${licence_text}")
install(FILES ${CMAKE_BINARY_DIR}/install/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# `cpack -G DEB` in the build tree makes a Debian package of that install,
# the programs stripped; the package preset builds the distribution's kind of
# programs for it (dynamic, position-independent, hardened). The package
# depends on the libraries the programs link (none where they are static);
# the documents and URLs they open go to the desktop's opener.
set(CPACK_PACKAGE_NAME start)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${START_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "launcher of programs, documents and URLs on a Windows-compatibility layer")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "\
start opens a program, a document, a folder or a URL with the window state,
console title, priority, working directory and console policy asked for, and
can wait for the program and end with its exit code. It runs on a host layer
that implements the Windows calls it makes over POSIX; run-pe runs the
launcher's Windows image, or another x86-64 console image, on the same layer.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
# A reproducible package: its files' times are SOURCE_DATE_EPOCH, the last
# commit's where the environment does not set it (cpack-options.cmake.in).
find_package(Git QUIET)
configure_file(cmake/cpack-options.cmake.in ${CMAKE_BINARY_DIR}/CPackOptions.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackOptions.cmake)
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
