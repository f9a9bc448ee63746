# SPDX-License-Identifier: MIT
# Run by cpack on the staged files: the packaged binary stripped as a Debian
# build strips it, of its symbols and of the compilers' .comment and .note.
execute_process(
    COMMAND ${CPACK_PADSTAMP_STRIP} --remove-section=.comment --remove-section=.note
        ${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/bin/padstamp
    COMMAND_ERROR_IS_FATAL ANY)
