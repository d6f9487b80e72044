#!/bin/sh
# Build step: writes the open-source notices of the installed programs, made of the Debian
# copyright files of every package whose libraries they load (those they link, and the FFmpeg
# libraries they open at run time, with what those link), of the DejaVu fonts the reports and the
# guides are drawn with, and of exiftool, which the metadata extractor runs.
# Usage: make-notices.sh <output> <program or library>...
set -eu
out=$1
shift
tmp=$out.tmp

# Every library file, as ldd names it and as its links resolve: dpkg knows a file by the path it
# was unpacked to, which on a merged /usr may be either.
libraries=$(
    for file in "$@"; do
        real=$(readlink -f "$file")
        echo "$real"
        ldd "$real" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }'
    done | while read -r lib; do
        echo "$lib"
        readlink -f "$lib"
    done | sort -u
)
# One dpkg call for all of them ("pkg:arch: /path", "pkg1, pkg2: /path"); files of no package
# (the programs themselves) are left out.
owners=$(
    # shellcheck disable=SC2086 # one argument per path; paths of libraries hold no spaces
    dpkg -S $libraries 2>/dev/null | sed -n 's/^\([^ ].*\): \/.*$/\1/p' | tr ',' '\n' |
        sed 's/^ *//; s/:.*$//' || true
)
packages=$(
    {
        echo "$owners"
        echo fonts-dejavu-core
        echo fonts-dejavu-extra
        echo libimage-exiftool-perl
    } | grep -v '^$' | sort -u
)
{
    echo "Open Source Notices"
    echo
    echo "Tallyport uses the following libraries, fonts and programs, as packaged by Debian. Each"
    echo "one's copyright and licence follow."
    for pkg in $packages; do
        copyright=/usr/share/doc/$pkg/copyright
        [ -r "$copyright" ] || continue
        echo
        echo "================================================================================"
        echo "$pkg"
        echo "================================================================================"
        echo
        iconv -f UTF-8 -t UTF-8 -c "$copyright"
    done
} > "$tmp"
mv "$tmp" "$out"
