# SPDX-License-Identifier: MIT
# A cross build with Debian's cross compiler for PADSTAMP_TRIPLET
# (g++-aarch64-linux-gnu and the like), whose binaries run under qemu-user:
# the build runs make_vmlinux and lists the tests, so the emulator is always
# set. Where the target's multiarch C library is installed (libc6:arm64),
# the binaries load it from its usual place; otherwise qemu is pointed at the
# cross compiler's own, which serves a build but not a test that forks.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${PADSTAMP_QEMU})
set(CMAKE_CXX_COMPILER ${PADSTAMP_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${PADSTAMP_TRIPLET})
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PADSTAMP_TRIPLET PADSTAMP_QEMU)
if(EXISTS /usr/lib/${PADSTAMP_TRIPLET}/libc.so.6)
    set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${PADSTAMP_QEMU}-static)
else()
    set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${PADSTAMP_QEMU}-static -L /usr/${PADSTAMP_TRIPLET})
endif()
