# SPDX-License-Identifier: MIT
# cmake -DVERSION=X.Y.Z -DSOURCE_DIR=DIR -P check-version.cmake: fails when the
# documents that name the version disagree with the project's: the manual
# pages' .Os lines, their .Dd dates against the date of the news entry, the
# news' latest entry, and every mention of the program's version in the
# README.
set(failures "")

file(STRINGS ${SOURCE_DIR}/NEWS.md news_entries REGEX "^## ")
list(GET news_entries 0 latest)
if(NOT latest MATCHES "^## ([0-9.]+) \\((.+)\\)$")
    string(APPEND failures "NEWS.md: the latest entry's heading is not '## VERSION (DATE)': ${latest}\n")
else()
    set(news_version ${CMAKE_MATCH_1})
    set(news_date ${CMAKE_MATCH_2})
    if(NOT news_version STREQUAL VERSION)
        string(APPEND failures "NEWS.md: the latest entry is ${news_version}, the project is ${VERSION}\n")
    endif()
endif()

foreach(page IN ITEMS docs/start.1 docs/run-pe.1 docs/moss-console.1)
    file(STRINGS ${SOURCE_DIR}/${page} os REGEX "^\\.Os")
    if(NOT os STREQUAL ".Os start ${VERSION}")
        string(APPEND failures "${page}: '${os}', not '.Os start ${VERSION}'\n")
    endif()
    file(STRINGS ${SOURCE_DIR}/${page} dd REGEX "^\\.Dd")
    if(DEFINED news_date AND NOT dd STREQUAL ".Dd ${news_date}")
        string(APPEND failures "${page}: '${dd}', not the date of the ${VERSION} entry in NEWS.md, ${news_date}\n")
    endif()
endforeach()

file(READ ${SOURCE_DIR}/README.md readme)
# "start 0.3.0" in the text, "start_0.3.0_ARCH.deb" for the package.
string(REGEX MATCHALL "start[ _][0-9]+\\.[0-9]+\\.[0-9]+" mentions "${readme}")
if(NOT mentions)
    string(APPEND failures "README.md names no version as 'start ${VERSION}'\n")
endif()
foreach(mention IN LISTS mentions)
    string(SUBSTRING "${mention}" 6 -1 named)
    if(NOT named STREQUAL VERSION)
        string(APPEND failures "README.md: '${mention}', not version ${VERSION}\n")
    endif()
endforeach()

if(failures)
    message(FATAL_ERROR "${failures}")
endif()
