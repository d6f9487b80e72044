#!/bin/sh
# Build step: writes the open-source notices of an executable, made of the Debian copyright
# files of every package whose libraries it links, and of the DejaVu fonts.
# Usage: make-notices.sh <executable> <output>
set -eu
exe=$1
out=$2
tmp=$out.tmp
packages=$(
    {
        ldd "$exe" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }' | while read -r lib; do
            real=$(readlink -f "$lib")
            dpkg -S "$real" 2>/dev/null || dpkg -S "$lib" 2>/dev/null || true
        done | cut -d: -f1
        echo fonts-dejavu-core
    } | sort -u
)
{
    echo "Open Source Notices"
    echo
    echo "Tallyport uses the following libraries and fonts, as packaged by Debian. Each one's"
    echo "copyright and licence follow."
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
