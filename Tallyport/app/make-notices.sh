#!/bin/sh
# Build step: writes the open-source notices of the installed programs, made of the Debian
# copyright files of every package whose code they carry or load: the libraries the programs link;
# the plugins Qt loads into the window at run time (the X11 platform plugin, its GL integrations,
# input contexts and image formats, and the cursor library it opens) with what those link; the
# FFmpeg libraries opened when a clip is first probed and the cairo, Pango and gdk-pixbuf
# libraries opened when the first PDF report is drawn and libnotify, opened for the first desktop
# notification, with what those link; the header-only
# libraries compiled into the programs; Qt's translations the window loads; the DejaVu fonts the
# reports and the guides are drawn with; and exiftool, which the metadata extractor runs.
# Usage: make-notices.sh <output> [--compiled-in HEADER]... <program, library or plugin>...
set -eu
out=$1
shift
tmp=$out.tmp

headers=
while [ "$#" -gt 0 ] && [ "$1" = --compiled-in ]; do
    headers="$headers $2"
    shift 2
done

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
    dpkg -S $libraries $headers 2>/dev/null | sed -n 's/^\([^ ].*\): \/.*$/\1/p' | tr ',' '\n' |
        sed 's/^ *//; s/:.*$//' || true
)
packages=$(
    {
        echo "$owners"
        echo fonts-dejavu-core
        echo fonts-dejavu-extra
        echo libimage-exiftool-perl
        echo qt6-translations-l10n
    } | grep -v '^$' | sort -u
)
# A rule is 60 columns: a terminal of 80 and the legal window at its narrowest show it on one line.
rule="============================================================"
{
    echo "Open Source Notices"
    echo
    echo "Tallyport uses the following libraries, plugins, translations, fonts and programs, as"
    echo "packaged by Debian. Each one's copyright and licence follow."
    for pkg in $packages; do
        copyright=/usr/share/doc/$pkg/copyright
        [ -r "$copyright" ] || continue
        echo
        echo "$rule"
        echo "$pkg"
        echo "$rule"
        echo
        iconv -f UTF-8 -t UTF-8 -c "$copyright"
    done
} > "$tmp"
mv "$tmp" "$out"
