# SPDX-License-Identifier: MIT
# Run by the host build (cmake -P) before the end-to-end tests are built:
# brings the Windows build in BUILD_DIR up to date when it is configured, so
# the checks of its image never read a stale one. A build that is not
# configured is left alone; the checks then skip.
if(EXISTS "${BUILD_DIR}/start-image.txt")
    execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BUILD_DIR}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "The Windows build in ${BUILD_DIR} failed")
    endif()
else()
    message(STATUS "No Windows build is configured in ${BUILD_DIR}: the checks of its image will be skipped")
endif()
