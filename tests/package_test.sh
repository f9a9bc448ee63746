#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The packages as a distribution takes them, and the shipped binaries:
# lintian and rpmlint find nothing in them; each holds the files and fields
# its format expects; two clean builds in two build folders give byte-identical
# Debian packages and RPMs; the bash completion completes; a distributor's own
# maintainer reaches both packages; and the binaries extracted from the
# packages, and the static build's, each write the same image as the release
# build, one that passes its own check. A cross build's packages, for arm64
# and armhf, name the target's architecture and pass the same checks.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null || echo 1766188800)}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Configures and builds $1 in its build folder, with the CMake options after it,
# and makes both packages there.
build_packages() {
    local build=$1
    shift
    # Quiet, but for what a failing step said (ninja says it on standard output).
    local log=$work/$build.log
    {
        cmake -S "$source_dir" -B "$work/$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "$@" &&
            cmake --build "$work/$build" &&
            (cd "$work/$build" && cpack -G DEB && cpack -G RPM)
    } >"$log" 2>&1 || { cat "$log"; fail "the $build build or its packages failed"; }
}
build_packages one
build_packages two
package=padstamp_1.0.0_amd64.deb
rpm_package=padstamp-1.0.0-1.x86_64.rpm
maintainer="padstamp maintainers <maintainers@users.noreply.c-seed-c0922238.example>"

# A small kernel with a marker, and the image the release build makes of it.
{
    head -c 1000 /dev/urandom
    printf 'VEXO_PART_MAGIC\0\0\0\0'
    head -c 70000 /dev/urandom
} >"$work/vmlinux"
"$work/one/padstamp" "$work/vmlinux" "$work/expected.img" >/dev/null

# The binary (the command that runs it: an emulator's, for another
# target's) writes the release build's image, and its check passes it.
same_image() {
    "$@" "$work/vmlinux" "$work/vmlinux.img" >/dev/null
    cmp "$work/expected.img" "$work/vmlinux.img"
    "$@" --check "$work/vmlinux.img" | grep -qx 'Image is consistent'
    rm "$work/vmlinux.img"
}

# lintian finds no tag in the Debian package.
lint_deb() {
    lintian -E -I --pedantic --fail-on error,warning,info,pedantic,experimental "$1" ||
        fail "lintian has tags for $(basename "$1")"
    echo "lintian -E -I --pedantic: no tag"
}

# Three findings belong to the machine, not the package: no signature (the
# publisher signs), no URL (the project has no home page yet) and a manual
# page not compressed with the extension rpmlint is configured for (bz2 on
# Debian). rpmlint 2.4 also records each manual page's section where it
# means its name, so it misses every binary's page: the file list below
# shows padstamp's. Debian's rpmlint knows no license names, so it is told
# the one the project uses.
printf 'ValidLicenses = ["MIT"]\n' >"$work/rpmlint.toml"
lint_rpm() {
    local report findings
    report=$(rpmlint -c "$work/rpmlint.toml" "$1" 2>&1 || true)
    grep -q '^ *1 packages and 0 specfiles checked' <<<"$report" || { echo "$report"; fail "rpmlint did not run"; }
    findings=$(grep -E ': [EW]: ' <<<"$report" |
        grep -Ev ': (E: no-signature|W: no-url-tag|W: manpage-not-compressed|W: no-manual-page-for-binary padstamp)( |$)' ||
        true)
    [[ -z $findings ]] || { echo "$findings"; fail "rpmlint has findings for $(basename "$1")"; }
    echo "rpmlint: nothing beyond the machine's own"
}

# Loading only libc keeps a run that shares the body's blocks as quick as cp.
needed=$(readelf -d "$work/one/padstamp" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
[[ $needed == "libc.so.6 " ]] || fail "the release binary needs $needed; only libc.so.6 is expected"
echo "release binary needs: $needed"
# lintian sees the rest of the hardening in the package; it has no tag for this.
nm -D --undefined-only "$work/one/padstamp" | grep -q ' __stack_chk_fail@' ||
    fail "the release binary has no stack protector"
echo "release binary: stack protector"

for file in "$package" "$rpm_package"; do
    cmp "$work/one/$file" "$work/two/$file" || fail "two clean builds gave different packages $file"
    echo "$file, two clean builds in two folders: byte-identical ($(sha256sum <"$work/one/$file" | cut -c1-16)...)"
done

echo "== Debian package"
deb=$work/one/$package
lint_deb "$deb"
dpkg-deb --field "$deb" Package Version Architecture Maintainer Depends
[[ $(dpkg-deb --field "$deb" Maintainer) == "$maintainer" ]] || fail "the Debian package's maintainer"
files=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $6}' | sort | tr '\n' ' ')
[[ $files == "./usr/bin/padstamp ./usr/share/bash-completion/completions/padstamp ./usr/share/doc/padstamp/changelog.gz ./usr/share/doc/padstamp/copyright ./usr/share/man/man1/padstamp.1.gz " ]] ||
    fail "the Debian package holds $files"
echo "holds: $files"
dpkg-deb -x "$deb" "$work/deb"
doc=$work/deb/usr/share/doc/padstamp
zcat "$doc/changelog.gz" >"$work/changelog"
[[ $(dpkg-parsechangelog -l "$work/changelog" -S Version) == 1.0.0 &&
    $(dpkg-parsechangelog -l "$work/changelog" -S Maintainer) == "$maintainer" ]] ||
    fail "the changelog's latest entry is not 1.0.0 by the package's maintainer"
grep -qx 'License: MIT' "$doc/copyright" || fail "the copyright file names no MIT license"
# The license paragraph's text, undone from its continuation lines, is LICENSE's.
sed -n '/^License: MIT$/,$p' "$doc/copyright" | tail -n +2 | sed 's/^ //; s/^\.$//' >"$work/license"
tail -n +5 "$source_dir/LICENSE" | cmp - "$work/license" || fail "the copyright file's license text is not LICENSE's"
echo "changelog 1.0.0 by the maintainer; copyright: MIT, LICENSE's text"
same_image "$work/deb/usr/bin/padstamp"
echo "extracted /usr/bin/padstamp wrote the image: ok"

echo "== RPM package"
rpm=$work/one/$rpm_package
lint_rpm "$rpm"
fields=$(rpm -qp --queryformat '%{LICENSE}\n%{VENDOR}\n%{PACKAGER}\n%{SUMMARY}\n%{PREFIXES}\n%{CHANGELOGNAME}\n' "$rpm")
expected="MIT
The padstamp developers
$maintainer
Pads a kernel image to whole 64 KiB blocks and stamps its length into it
(none)
$maintainer - 1.0.0-1"
[[ $fields == "$expected" ]] || fail "the RPM's license, vendor, packager, summary, prefixes, changelog: $fields"
echo "license, vendor, packager, summary, not relocatable, changelog 1.0.0-1: ok"
# The Debian description's continuation lines, undone, are the RPM's.
deb_description=$(dpkg-deb --field "$deb" Description | tail -n +2 | sed 's/^ //; s/^\.$//')
[[ $deb_description == "$(rpm -qp --queryformat '%{DESCRIPTION}' "$rpm")" ]] ||
    fail "the RPM's description is not the Debian package's"
echo "description: the Debian package's"
listed=$(rpm -qlp "$rpm" | sort | tr '\n' ' ')
[[ $listed == "/usr/bin/padstamp /usr/share/bash-completion/completions/padstamp /usr/share/licenses/padstamp /usr/share/licenses/padstamp/LICENSE /usr/share/man/man1/padstamp.1.gz " ]] ||
    fail "the RPM package holds $listed"
[[ $(rpm -qp --licensefiles "$rpm") == /usr/share/licenses/padstamp/LICENSE ]] || fail "LICENSE is no %license file"
rpm -qp --requires "$rpm" | grep -q 'libc.so.6' || fail "the RPM package's requirements were not computed"
echo "holds: $listed"
mkdir "$work/rpm"
(cd "$work/rpm" && rpm2cpio "$rpm" | cpio -id --quiet)
cmp "$source_dir/LICENSE" "$work/rpm/usr/share/licenses/padstamp/LICENSE"
same_image "$work/rpm/usr/bin/padstamp"
echo "extracted /usr/bin/padstamp wrote the image: ok"

echo "== bash completion"
completion=usr/share/bash-completion/completions/padstamp
cmp "$work/deb/$completion" "$work/rpm/$completion"
mkdir "$work/files" "$work/no-user-completions"
touch "$work/files/vmlinux" "$work/files/vmlinux.img"
# What bash offers for a command line in a folder holding vmlinux and
# vmlinux.img, once bash-completion has loaded the packaged file by the
# command's name.
offered() {
    (cd "$work/files" && BASH_COMPLETION_USER_DIR="$work/no-user-completions" \
        XDG_DATA_DIRS="$work/deb/usr/share" bash --norc --noprofile -c '
        source /usr/share/bash-completion/bash_completion
        __load_completion padstamp || exit 1
        COMP_LINE=$1 COMP_POINT=${#1}
        read -ra COMP_WORDS <<<"$1"
        [[ $1 == *" " ]] && COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        function=$(complete -p padstamp | sed "s/.*-F \([^ ]*\) .*/\1/")
        "$function" padstamp "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd " "
    ' offered "$1") || fail "bash-completion did not load the packaged completion"
}
while IFS='|' read -r line expected; do
    got=$(offered "$line")
    [[ $got == "$expected" ]] || fail "completing '$line' offered '$got', not '$expected'"
    echo "'$line' -> '$got'"
done <<'EOF'
padstamp --ch|--check
padstamp |--check --help --version vmlinux vmlinux.img
padstamp --check vm|vmlinux vmlinux.img
padstamp vmlinux vm|vmlinux vmlinux.img
padstamp --version |
padstamp -h |
padstamp vmlinux vmlinux.img |
padstamp -- |vmlinux vmlinux.img
padstamp -- vmlinux vm|vmlinux vmlinux.img
padstamp -- vmlinux vmlinux.img |
padstamp --check -- vm|vmlinux vmlinux.img
padstamp --check -- vmlinux.img |
EOF

echo "== a distributor's maintainer"
distributor="A Distributor <packages@distributor.example>"
build_packages one -DPADSTAMP_MAINTAINER="$distributor"
[[ $(dpkg-deb --field "$deb" Maintainer) == "$distributor" &&
    $(rpm -qp --queryformat '%{PACKAGER}' "$rpm") == "$distributor" ]] ||
    fail "PADSTAMP_MAINTAINER did not reach both packages"
echo "PADSTAMP_MAINTAINER: the Debian package's maintainer and the RPM's packager"

echo "== static build"
cmake -S "$source_dir" -B "$work/static" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DCMAKE_EXE_LINKER_FLAGS=-static >/dev/null
cmake --build "$work/static" >/dev/null
readelf -d "$work/static/padstamp" | grep -q 'There is no dynamic section' ||
    fail "the static build has a dynamic section"
same_image "$work/static/padstamp"
echo "static binary: no dynamic section, $(stat -c %s "$work/static/padstamp") bytes, wrote the image: ok"

# A cross build folder's packages name the target's architecture, hold its
# binary, pass the linters as the build machine's do, and the binary they
# hold writes the same image under qemu-user.
echo "== packages for other targets"
while read -r target triplet rpm_arch qemu; do
    if ! command -v "$triplet-g++" "qemu-$qemu-static" >/dev/null || [[ ! -e /usr/lib/$triplet/libc.so.6 ]]; then
        echo "$target: skipped, it needs g++-$triplet, qemu-user-static and libc6:$target"
        continue
    fi
    build_packages "$target" --preset "$target"
    deb=$work/$target/padstamp_1.0.0_${target}.deb
    rpm=$work/$target/padstamp-1.0.0-1.${rpm_arch}.rpm
    [[ -f $deb && -f $rpm ]] || fail "$target: no $(basename "$deb") and $(basename "$rpm")"
    [[ $(dpkg-deb --field "$deb" Architecture) == "$target" &&
        $(rpm -qp --queryformat '%{ARCH}' "$rpm") == "$rpm_arch" ]] ||
        fail "$target: the packages do not name the target's architecture"
    echo "$(basename "$deb"), $(basename "$rpm"): Architecture $target, ARCH $rpm_arch"
    lint_deb "$deb"
    lint_rpm "$rpm"
    dpkg-deb -x "$deb" "$work/$target-deb"
    same_image "qemu-$qemu-static" "$work/$target-deb/usr/bin/padstamp"
    echo "extracted /usr/bin/padstamp wrote the image under qemu-$qemu-static: ok"
done <<'EOF'
arm64 aarch64-linux-gnu aarch64 aarch64
armhf arm-linux-gnueabihf armv7hl arm
EOF
