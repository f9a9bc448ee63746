# SPDX-License-Identifier: MIT
# Read by cpack for each package format: every install's files, and the
# documents that format expects, which packages.cmake installs as the
# component named after it (deb, rpm).
list(GET CPACK_INSTALL_CMAKE_PROJECTS 0 binary_dir)
string(TOLOWER "${CPACK_GENERATOR}" format)
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${binary_dir};padstamp;Unspecified;/"
    "${binary_dir};padstamp;${format};/")
