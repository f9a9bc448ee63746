# SPDX-License-Identifier: MIT
# Prints each test the ctest run that has just ended skipped, one line each
# with the reason the test gave, which ctest itself shows only with -V. Run by
# ctest after the tests (CTestCustom.cmake) with `-v folder=` its
# Testing/Temporary: its log is still LastTest.log.tmp then, and LastTest.log
# once it is closed. A log it cannot read gives no lines.

function take(line) {
    if (line ~ /^[0-9]+\/[0-9]+ Test: /) {
        test = substr(line, index(line, "Test: ") + 6)
        in_reason = 0
    } else if (line ~ /: Skipped$/) {
        in_reason = 1
        reason = ""
    } else if (line ~ /^\[  SKIPPED \] / && in_reason) {
        if (!skipped++) {
            print ""
            print "Skipped, and why (ctest -R NAME -V runs one of them on its own):"
        }
        print "  " test ": " (reason == "" ? "(no reason given)" : reason)
        in_reason = 0
    } else if (in_reason && line != "") {
        reason = reason == "" ? line : reason " " line
    }
}

BEGIN {
    log_file = folder "/LastTest.log.tmp"
    if ((getline line < log_file) <= 0) {
        log_file = folder "/LastTest.log"
        if ((getline line < log_file) <= 0) {
            exit
        }
    }
    do {
        take(line)
    } while ((getline line < log_file) > 0)
}
