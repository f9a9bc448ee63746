#!/bin/bash
# SPDX-License-Identifier: MIT
#
# Runs the end-to-end tests of a build tree on another kernel than the
# host's: Debian 12's own Linux 6.1 (Landlock ABI 2), booted under
# qemu-system-x86 with software emulation, with the build tree's binaries
# in an initramfs on tmpfs. It needs root (for the tests that mount), the
# Debian packages qemu-system-x86 and cpio, and network for apt-get
# download; it changes nothing on the host.
#
#   tests/on_another_kernel.sh [BUILD [GTEST_FILTER]]
#
# BUILD is the build folder (build); the filter picks the tests, by default
# those of the confinement, the console and the output's reach. Tests that
# need what the initramfs lacks (FUSE, loop devices, cmake, the sources)
# skip or fail there for that reason alone; the default filter leaves them
# out. The status is the tests'.
set -euo pipefail

build=$(realpath "${1:-build}")
filter=${2:-'*Confinement*:*Confining*:*CannotConfine*:*EveryEscape*:Console.*:WithoutProc.*:Reach.*'}
package='linux-image-6.1.0-*-amd64-unsigned'

for tool in qemu-system-x86_64 cpio; do
    command -v "$tool" >/dev/null || { echo "needs $tool (apt-get install qemu-system-x86 cpio)" >&2; exit 2; }
done
work=$(mktemp -d /tmp/padstamp-kernel.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The newest 6.1 kernel Debian 12 has, unpacked without installing it.
name=$(apt-cache search --names-only "^${package//\*/[0-9]+}\$" | sort -V | tail -n 1 | cut -d' ' -f1)
[[ -n $name ]] || { echo "no $package in the package lists (apt-get update)" >&2; exit 2; }
(cd "$work" && apt-get download -q "$name" >/dev/null 2>&1 && dpkg-deb -x ./*.deb kernel)
kernel=$(ls "$work"/kernel/boot/vmlinuz-*)

# The binaries at the paths the build gave them, with their libraries.
root=$work/initramfs
mkdir -p "$root"/{proc,sys,dev,tmp,etc}
copy() {
    for file in "$@"; do
        mkdir -p "$root$(dirname "$file")"
        cp -L "$file" "$root$file"
        ldd "$file" 2>/dev/null | grep -o '/[^ ]*' | while read -r library; do
            mkdir -p "$root$(dirname "$library")"
            cp -L -n "$library" "$root$library"
        done
    done
}
copy /bin/sh /bin/mount /bin/ln /bin/chmod /bin/cat /usr/bin/unshare /usr/bin/setpriv \
    "$build/padstamp" "$build/tests/libfault_shim.so" "$build/tests/run_test"
printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n' \
    >"$root/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"
cat >"$root/init" <<INIT
#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t securityfs security /sys/kernel/security
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
chmod 1777 /tmp
ln -s /proc/self/fd /dev/fd
ln -s /proc/self/fd/0 /dev/stdin
ln -s /proc/self/fd/1 /dev/stdout
ln -s /proc/self/fd/2 /dev/stderr
echo "kernel \$(cat /proc/sys/kernel/osrelease); security modules: \$(cat /sys/kernel/security/lsm)"
cd /tmp
$build/tests/run_test --gtest_color=no --gtest_brief=1 --gtest_filter='$filter'
echo "tests ended with status \$?"
echo o >/proc/sysrq-trigger
INIT
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initramfs.gz"

timeout 1800 qemu-system-x86_64 -accel tcg -m 2048 -smp 2 -nographic -no-reboot \
    -kernel "$kernel" -initrd "$work/initramfs.gz" \
    -append "console=ttyS0 rdinit=/init quiet panic=-1" | tr -d '\r' >"$work/console"
# The firmware's screen codes come before the first line of the run's own.
sed -n 's/.*\(kernel .*; security modules\)/\1/; /security modules/,/^tests ended/p' "$work/console"
status=$(sed -n 's/^tests ended with status \([0-9]*\).*/\1/p' "$work/console")
exit "${status:-1}"
