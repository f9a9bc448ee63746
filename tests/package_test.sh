#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The packages and the shipped binaries: two clean builds must give
# byte-identical Debian packages; the binaries extracted from the Debian and
# RPM packages, and the static build's, must each write the same image as
# the release build, one that passes its own check.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null || echo 1766188800)}

for build in one two; do
    cmake -S "$source_dir" -B "$work/$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$work/$build" >/dev/null
    (cd "$work/$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
done
(cd "$work/one" && cpack -G RPM >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }

# A small kernel with a marker, and the image the release build makes of it.
{
    head -c 1000 /dev/urandom
    printf 'VEXO_PART_MAGIC\0\0\0\0'
    head -c 70000 /dev/urandom
} >"$work/vmlinux"
"$work/one/padstamp" "$work/vmlinux" "$work/expected.img" >/dev/null

# The binary writes the release build's image, and its check passes it.
same_image() {
    "$1" "$work/vmlinux" "$work/vmlinux.img" >/dev/null
    cmp "$work/expected.img" "$work/vmlinux.img"
    "$1" --check "$work/vmlinux.img" | grep -qx 'Image is consistent'
    rm "$work/vmlinux.img"
}

# Loading only libc keeps a run that shares the body's blocks as quick as cp.
needed=$(readelf -d "$work/one/padstamp" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
if [[ $needed != "libc.so.6 " ]]; then
    echo "FAIL: the release binary needs $needed; only libc.so.6 is expected" >&2
    exit 1
fi
echo "release binary needs: $needed"

echo "== Debian package"
package=$(cd "$work/one" && ls padstamp_*_amd64.deb)
echo "package: $package"
dpkg-deb --field "$work/one/$package" Package Version Architecture Maintainer Depends
if ! cmp "$work/one/$package" "$work/two/$package"; then
    echo "FAIL: two clean builds gave different packages" >&2
    exit 1
fi
echo "two clean builds: byte-identical ($(sha256sum <"$work/one/$package" | cut -c1-16)...)"
dpkg-deb -x "$work/one/$package" "$work/deb"
test -f "$work/deb/usr/share/man/man1/padstamp.1.gz"
same_image "$work/deb/usr/bin/padstamp"
echo "extracted /usr/bin/padstamp wrote the image: ok"

echo "== RPM package"
rpm_package=$(cd "$work/one" && ls padstamp-*-1.x86_64.rpm)
echo "package: $rpm_package"
rpm -qp --requires "$work/one/$rpm_package" | grep -q 'libc.so.6' ||
    { echo "FAIL: the RPM package's requirements were not computed" >&2; exit 1; }
listed=$(rpm -qlp "$work/one/$rpm_package" | sort | tr '\n' ' ')
if [[ $listed != "/usr/bin/padstamp /usr/share/man/man1/padstamp.1.gz " ]]; then
    echo "FAIL: the RPM package holds $listed" >&2
    exit 1
fi
echo "holds: $listed"
mkdir "$work/rpm"
(cd "$work/rpm" && rpm2cpio "$work/one/$rpm_package" | cpio -id --quiet)
same_image "$work/rpm/usr/bin/padstamp"
echo "extracted /usr/bin/padstamp wrote the image: ok"

echo "== static build"
cmake -S "$source_dir" -B "$work/static" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DCMAKE_EXE_LINKER_FLAGS=-static >/dev/null
cmake --build "$work/static" >/dev/null
if ! readelf -d "$work/static/padstamp" | grep -q 'There is no dynamic section'; then
    echo "FAIL: the static build has a dynamic section" >&2
    exit 1
fi
same_image "$work/static/padstamp"
echo "static binary: no dynamic section, $(stat -c %s "$work/static/padstamp") bytes, wrote the image: ok"
