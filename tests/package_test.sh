#!/usr/bin/env bash
# The Debian package: two clean builds must give byte-identical packages, and
# the binary extracted from one must write an image.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null || echo 1766188800)}

for build in one two; do
    cmake -S "$source_dir" -B "$work/$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$work/$build" >/dev/null
    (cd "$work/$build" && cpack -G DEB >/dev/null)
done
package=$(cd "$work/one" && ls padstamp_*_amd64.deb)
echo "package: $package"
dpkg-deb --field "$work/one/$package" Package Version Architecture Maintainer Depends
if ! cmp "$work/one/$package" "$work/two/$package"; then
    echo "FAIL: two clean builds gave different packages" >&2
    exit 1
fi
echo "two clean builds: byte-identical ($(sha256sum <"$work/one/$package" | cut -c1-16)...)"

dpkg-deb -x "$work/one/$package" "$work/root"
test -f "$work/root/usr/share/man/man1/padstamp.1.gz"
head -c 1000 /dev/urandom >"$work/vmlinux"
"$work/root/usr/bin/padstamp" "$work/vmlinux" "$work/vmlinux.img"
test "$(stat -c %s "$work/vmlinux.img")" = 65536
cmp -n 1000 "$work/vmlinux" "$work/vmlinux.img"
echo "extracted /usr/bin/padstamp wrote a 65536-byte image: ok"
