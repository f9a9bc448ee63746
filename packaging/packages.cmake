# SPDX-License-Identifier: MIT
# cpack -G DEB: padstamp_<version>_amd64.deb, cpack -G RPM: padstamp-<version>-1.x86_64.rpm
# (arm64 and aarch64 and so on in a cross build folder).
# Each holds what cmake --install puts in place (the binary, its manual page
# and bash completion), plus the license and changelog where its format
# keeps them: Debian's copyright and changelog.gz, the RPM's %license and
# %changelog.

set(PADSTAMP_MAINTAINER "padstamp maintainers <maintainers@users.noreply.c-seed-c0922238.example>"
    CACHE STRING "Maintainer of the Debian package and packager of the RPM: Name <address>")

set(CPACK_PACKAGE_NAME padstamp)
set(CPACK_PACKAGE_VENDOR "The padstamp developers")
set(CPACK_PACKAGE_CONTACT "${PADSTAMP_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Pads a kernel image to whole 64 KiB blocks and stamps its length into it")
# One description for both packages, set as text: cpack would escape a
# description file's quotes as XML.
file(READ ${CMAKE_CURRENT_LIST_DIR}/description.txt CPACK_PACKAGE_DESCRIPTION)
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_RELOCATABLE OFF)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack_project.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/strip.cmake)
set(CPACK_PADSTAMP_STRIP ${CMAKE_STRIP})

# A cross build's packages are the target's, in each format's name for its
# architecture (arm64 and aarch64, armhf and armv7hl, ...), which cpack
# would otherwise take from the build machine.
if(CMAKE_CROSSCOMPILING)
    execute_process(COMMAND dpkg-architecture -t ${PADSTAMP_TRIPLET} -qDEB_HOST_ARCH
        OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
        ERROR_QUIET)
    set(CPACK_RPM_PACKAGE_ARCHITECTURE ${PADSTAMP_RPM_ARCH})
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_GROUP "Development/Tools")
set(CPACK_RPM_PACKAGE_AUTOREQ ON)
# Folders that the system's own packages own.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/man /usr/share/man/man1
    /usr/share/bash-completion /usr/share/bash-completion/completions /usr/share/licenses)
set(CPACK_RPM_USER_FILELIST "%license /usr/share/licenses/padstamp/LICENSE")
# No /usr/lib/.build-id links, which would clash with any other package's;
# with SOURCE_DATE_EPOCH set, its time as the build time and the files' latest
# time, and a build host that is no machine's, so that two builds repeat.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define _build_id_links none
%define packager ${PADSTAMP_MAINTAINER}
%define _buildhost reproducible
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1")

# CHANGELOG.md: one "## VERSION (YYYY-MM-DD)" heading per release, its
# "- " items and their indented continuation lines, rewritten in each
# package's format.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/LICENSE
    ${CMAKE_CURRENT_LIST_DIR}/description.txt)
file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md changelog_lines)
set(debian_changelog "")
set(debian_trailer "")
set(rpm_changelog "")
foreach(line IN LISTS changelog_lines)
    if(line MATCHES "^## ([^ ]+) \\(([0-9-]+)\\)$")
        set(version ${CMAKE_MATCH_1})
        execute_process(
            COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C
                date -u -d ${CMAKE_MATCH_2} "+%a, %d %b %Y %T +0000;%a %b %d %Y"
            OUTPUT_VARIABLE dates OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
        list(GET dates 0 debian_date)
        list(GET dates 1 rpm_date)
        if(debian_trailer)
            string(APPEND debian_changelog "${debian_trailer}\n")
            string(APPEND rpm_changelog "\n")
        endif()
        string(APPEND debian_changelog "padstamp (${version}) unstable; urgency=medium\n\n")
        set(debian_trailer "\n -- ${PADSTAMP_MAINTAINER}  ${debian_date}\n")
        string(APPEND rpm_changelog
            "* ${rpm_date} ${PADSTAMP_MAINTAINER} - ${version}-${CPACK_RPM_PACKAGE_RELEASE}\n")
    elseif(line MATCHES "^- (.*)")
        string(APPEND debian_changelog "  * ${CMAKE_MATCH_1}\n")
        string(APPEND rpm_changelog "${line}\n")
    elseif(line MATCHES "^  (.*)")
        string(APPEND debian_changelog "    ${CMAKE_MATCH_1}\n")
        string(APPEND rpm_changelog "${line}\n")
    elseif(NOT line MATCHES "^(# .*)?$")
        message(FATAL_ERROR "CHANGELOG.md: not a heading, an item or its continuation: ${line}")
    endif()
endforeach()
file(WRITE ${PROJECT_BINARY_DIR}/changelog "${debian_changelog}${debian_trailer}")
file(WRITE ${PROJECT_BINARY_DIR}/rpm-changelog "${rpm_changelog}")
set(CPACK_RPM_CHANGELOG_FILE ${PROJECT_BINARY_DIR}/rpm-changelog)
add_custom_command(
    OUTPUT changelog.gz
    COMMAND gzip -9nc changelog > changelog.gz
    DEPENDS ${PROJECT_BINARY_DIR}/changelog
    COMMENT "Compressing the Debian changelog")
add_custom_target(debian_changelog ALL DEPENDS changelog.gz)

# Debian's machine-readable copyright file, from LICENSE: its holder line,
# then its text as the paragraph's continuation lines.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)\n\n(.*)" _ "${license}")
set(copyright ${CMAKE_MATCH_1})
string(STRIP "${CMAKE_MATCH_2}" license_text)
string(REPLACE "\n\n" "\n.\n" license_text "${license_text}")
string(REPLACE "\n" "\n " license_text " ${license_text}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in copyright @ONLY)

install(FILES ${PROJECT_BINARY_DIR}/copyright ${PROJECT_BINARY_DIR}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
    DESTINATION ${CMAKE_INSTALL_DATADIR}/licenses/${PROJECT_NAME} COMPONENT rpm EXCLUDE_FROM_ALL)

include(CPack)
