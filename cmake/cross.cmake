# SPDX-License-Identifier: MIT
# A cross build with Debian's cross compiler for PADSTAMP_TRIPLET
# (g++-aarch64-linux-gnu and the like), whose binaries run under qemu-user
# unless this kernel runs them itself: the build runs make_vmlinux and lists
# the tests, so they must run somehow. The target's multiarch packages
# (libc6:arm64) are in the compiler's multiarch folder, i386-linux-gnu for
# i686-linux-gnu. Where the target's C library is installed there, the
# binaries load it from its usual place; otherwise qemu is pointed at the
# cross compiler's own, which serves a build but not a test that forks.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${PADSTAMP_QEMU})
set(CMAKE_CXX_COMPILER ${PADSTAMP_TRIPLET}-g++)
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PADSTAMP_TRIPLET PADSTAMP_QEMU PADSTAMP_NATIVE_HOST)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-multiarch
    OUTPUT_VARIABLE padstamp_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT padstamp_multiarch)
    set(padstamp_multiarch ${PADSTAMP_TRIPLET})
endif()
set(CMAKE_LIBRARY_ARCHITECTURE ${padstamp_multiarch})
set(padstamp_libc /usr/lib/${padstamp_multiarch}/libc.so.6)
# A target whose binaries a kernel of PADSTAMP_NATIVE_HOST can run itself
# (i386 on x86_64, with IA-32 emulation) runs them without qemu where its C
# library, a program of its own, starts. It is tried on that host alone: on
# another, a binfmt_misc entry could start it under qemu unseen.
set(padstamp_status 1)
if(EXISTS ${padstamp_libc} AND CMAKE_HOST_SYSTEM_PROCESSOR STREQUAL PADSTAMP_NATIVE_HOST)
    execute_process(COMMAND ${padstamp_libc} RESULT_VARIABLE padstamp_status
        OUTPUT_QUIET ERROR_QUIET)
endif()
if(NOT EXISTS ${padstamp_libc})
    set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${PADSTAMP_QEMU}-static -L /usr/${PADSTAMP_TRIPLET})
elseif(NOT padstamp_status EQUAL 0)
    set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${PADSTAMP_QEMU}-static)
endif()
