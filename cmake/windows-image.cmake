# SPDX-License-Identifier: MIT
# cmake -DBUILD_DIR=DIR -DSTAMP=FILE -P windows-image.cmake: run by the host
# build before the end-to-end tests are built, when a source of the Windows
# build changed: brings the Windows build in BUILD_DIR up to date when it is
# configured, so the checks of its image never read a stale one, then writes
# STAMP, the output that the host build compares with those sources. A build
# that is not configured is left alone and no stamp is written (so the next
# build looks again); the checks then skip.
if(EXISTS "${BUILD_DIR}/start-image.txt")
    execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BUILD_DIR}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "The Windows build in ${BUILD_DIR} failed")
    endif()
    file(TOUCH "${STAMP}")
else()
    message(STATUS "No Windows build is configured in ${BUILD_DIR}: the checks of its image will be skipped")
    file(REMOVE "${STAMP}")
endif()
