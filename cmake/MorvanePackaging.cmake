# SPDX-FileCopyrightText: The Morvane mbox authors
# SPDX-License-Identifier: LGPL-2.1-or-later
#
# Debian packages through CPack, one per install component:
#
#   runtime  libmorvane-mbox<SOVERSION>  the shared libraries (libmorvane-mbox0.1)
#   dev      libmorvane-mbox-dev         headers, CMake package, .pc file, .so links
#   tool     mboxtool                    the tool, its manual page and completion
#   doc      libmorvane-mbox-doc         the HTML API reference and the format
#                                        document (with MORVANE_BUILD_DOCS)
#
# scripts/package configures a build for the /usr prefix (so that nothing
# gets a run path) with the API reference, runs cpack and checks the result
# with lintian.

set(MORVANE_DEB_SOURCE morvane-mbox)
set(MORVANE_DEB_REVISION 1)
set(MORVANE_DEB_VERSION ${PROJECT_VERSION}-${MORVANE_DEB_REVISION})
set(MORVANE_DEB_MAINTAINER "Morvane mbox maintainers <maintainers@morvane.invalid>")
# Policy 8.1 lets one package hold several libraries whose sonames always
# change together; both take MORVANE_SOVERSION, and the package its name
# from the sonames: libmorvane-mbox.so.0.1 is in libmorvane-mbox0.1.
set(MORVANE_DEB_RUNTIME libmorvane-mbox${MORVANE_SOVERSION})
set(MORVANE_DEB_DEV libmorvane-mbox-dev)
set(MORVANE_DEB_TOOL mboxtool)
set(MORVANE_DEB_DOC libmorvane-mbox-doc)

set(MORVANE_DEB_COMPONENTS runtime dev)
if(MORVANE_BUILD_TOOLS)
    list(APPEND MORVANE_DEB_COMPONENTS tool)
endif()
if(MORVANE_BUILD_DOCS)
    list(APPEND MORVANE_DEB_COMPONENTS doc)
    # Debian keeps a package's documents in /usr/share/doc/<package>.
    if(NOT MORVANE_INSTALL_DOCDIR STREQUAL "${CMAKE_INSTALL_DATAROOTDIR}/doc/${MORVANE_DEB_DOC}")
        message(STATUS "The ${MORVANE_DEB_DOC} package installs into ${MORVANE_INSTALL_DOCDIR}, "
                       "not ${CMAKE_INSTALL_DATAROOTDIR}/doc/${MORVANE_DEB_DOC}")
    endif()
endif()

# Every package carries a copyright file and a Debian changelog in
# /usr/share/doc/<package>. They are for the packages only: a plain
# `cmake --install` leaves them out (EXCLUDE_FROM_ALL).
#
# The changelog entry takes its date from the release's heading in
# CHANGELOG.md ("## 0.1.0 — 2026-12-31"), so that rebuilding the same release
# gives the same package.
file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md _release_heading
     REGEX "^## ${PROJECT_VERSION} ")
set(MORVANE_DEB_DATE "")
if(_release_heading MATCHES "([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])")
    execute_process(COMMAND date -u -R -d "${CMAKE_MATCH_1} 00:00:00"
                    OUTPUT_VARIABLE MORVANE_DEB_DATE OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET)
endif()
if(NOT MORVANE_DEB_DATE)
    string(TIMESTAMP MORVANE_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
set(_debian_dir ${PROJECT_BINARY_DIR}/debian)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${_debian_dir}/changelog.Debian @ONLY)
execute_process(COMMAND gzip -9nc ${_debian_dir}/changelog.Debian
                OUTPUT_FILE ${_debian_dir}/changelog.Debian.gz RESULT_VARIABLE _gzip_result)
if(NOT _gzip_result EQUAL 0)
    message(WARNING "gzip failed (${_gzip_result}): the Debian packages lack their changelog")
endif()

# The runtime package's symbols file (dpkg-shlibdeps reads it in the
# packages built against ours), without the template's comment lines.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/debian/symbols.in _symbols_lines REGEX "^[^#]")
list(JOIN _symbols_lines "\n" _symbols)
string(CONFIGURE "${_symbols}\n" _symbols @ONLY)
file(WRITE ${_debian_dir}/symbols "${_symbols}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_CURRENT_LIST_DIR}/debian/symbols.in)

# doc-base lists the API reference in the system's documentation browsers.
if(MORVANE_BUILD_DOCS)
    set(_html ${CMAKE_INSTALL_PREFIX}/${MORVANE_INSTALL_DOCDIR}/html)
    file(WRITE ${_debian_dir}/morvane-mbox-api "\
Document: morvane-mbox-api
Title: Morvane mbox API reference
Author: The Morvane mbox authors
Abstract: The C++ API of Morvane mbox, a library through which mail
 programs work on mbox mailboxes, with a tour of the API and a description
 of the mbox file format.
Section: Programming/C++

Format: HTML
Index: ${_html}/index.html
Files: ${_html}/*.html
")
    install(FILES ${_debian_dir}/morvane-mbox-api DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc-base
            COMPONENT doc EXCLUDE_FROM_ALL)
endif()

foreach(_component IN LISTS MORVANE_DEB_COMPONENTS)
    string(TOUPPER ${_component} _upper)
    set(_package ${MORVANE_DEB_${_upper}})
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${_debian_dir}/changelog.Debian.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_package}
            COMPONENT ${_component} EXCLUDE_FROM_ALL)
    # Every package has its overrides file, so a missing one fails here.
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/${_component}.lintian-overrides RENAME ${_package}
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
            COMPONENT ${_component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${MORVANE_DEB_SOURCE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${MORVANE_DEB_MAINTAINER})
# Each component names its own synopsis; an empty summary keeps CPack from
# putting the project's in front of it.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${MORVANE_DEB_COMPONENTS})

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${MORVANE_DEB_REVISION})
set(CPACK_DEBIAN_PACKAGE_SOURCE ${MORVANE_DEB_SOURCE})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Dependencies on system libraries come from the binaries (dpkg-shlibdeps);
# those between our own packages from the component dependencies below.
# dpkg-shlibdeps looks for our libraries, which no installed package has
# yet, in the build tree.
get_target_property(_parvex_dir parvex BINARY_DIR)
get_target_property(_mbox_dir morvane-mbox BINARY_DIR)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${_parvex_dir} ${_mbox_dir})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${MORVANE_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers
                                               ${_debian_dir}/symbols)
# The lock kinds other than "none" run procmail's lockfile or mutt_dotlock.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS "procmail, mutt")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "library for mbox mailboxes
Morvane mbox is a C++20 / Qt 6 library through which mail programs work on
mailboxes in the mbox format. It indexes a mailbox, reads messages back as
raw bytes, as parsed MIME messages or as their header blocks, appends and
saves messages, and deletes messages by compacting the file in place, while
procmail's or mutt's lock files keep other mail programs out.

This package holds the shared libraries: libmorvane-mbox and its MIME
component libparvex.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${MORVANE_DEB_DEV})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The CMake package and the .pc file both pull in Qt 6 Core.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "qt6-base-dev")
if(MORVANE_BUILD_DOCS)
    set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS ${MORVANE_DEB_DOC})
endif()
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "library for mbox mailboxes (development files)
Morvane mbox is a C++20 / Qt 6 library through which mail programs work on
mailboxes in the mbox format.

This package holds what programs that use the library are built with: the
headers, the CMake package (find_package(MorvaneMbox)), the pkg-config file
morvane-mbox.pc and the links to the shared libraries.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME ${MORVANE_DEB_TOOL})
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION mail)
set(CPACK_COMPONENT_TOOL_DEPENDS runtime)
set(CPACK_COMPONENT_TOOL_DESCRIPTION
    "list, read, append to, copy and compact mbox mailboxes
mboxtool works on mailboxes in the mbox format from the command line: it
lists their messages (also as JSON), prints a message or its headers,
appends message files, writes a copy of a mailbox and deletes messages by
compacting the file in place, under procmail's or mutt's locks.

It comes with a manual page and a bash completion.")

set(CPACK_DEBIAN_DOC_PACKAGE_NAME ${MORVANE_DEB_DOC})
set(CPACK_DEBIAN_DOC_PACKAGE_SECTION doc)
set(CPACK_DEBIAN_DOC_PACKAGE_ARCHITECTURE all)
set(CPACK_COMPONENT_DOC_DESCRIPTION
    "library for mbox mailboxes (documentation)
Morvane mbox is a C++20 / Qt 6 library through which mail programs work on
mailboxes in the mbox format.

This package holds the API reference in HTML, with a tour of the API, in
/usr/share/doc/libmorvane-mbox-doc/html/index.html, and a description of the
mbox file format as the library reads and writes it (mbox-format.md).")

include(CPack)
