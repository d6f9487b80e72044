#!/usr/bin/env bash
# The metadata extractor against exiftool alone, on sets of 16, 160 and 1,000 copies of one
# small clip made by ffmpeg.
#
#   bench/extractor_bench.sh BUILD_DIR [--sets LIST] [--rounds N] [--work-dir DIR]
#
#   BUILD_DIR      a Release tree with the extractor built:
#                    cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTP_SANITIZE= -DTP_WERROR=ON
#                    cmake --build build/bench -j 4 --target kivo-metadata-core
#   --sets LIST    comma-separated clip counts (default 16,160,1000)
#   --rounds N     rounds of A, B and C per set, in alternating order (default 3); medians printed
#   --work-dir DIR where the sets are made, in a new folder of their own (default /tmp)
#
# Rows A, B and C run N rounds per set, A B C then C B A and so on, so that a neighbour's load
# favours none of them; D and E run once:
#   A  exiftool over the whole set, the extractor's arguments: one numeric run, one printed run;
#   B  the extractor's exiftool pattern replayed: "-ver", then a numeric and a printed run for
#      every 16 files;
#   C  kivo-metadata-core scan SET (output to /dev/null);
#   D  "extract" clip by clip, 16 clips with two copies each (a set of their own, after the others);
#   E  one exiftool run per clip over the same 16 clips.
# Printed per set: the median seconds of A, B and C, the ratios C/B and C/A, the processor seconds of A, B
# and C with their children and the ratio of C's to B's, the exiftool starts of C
# (counted by a wrapper named by KIVO_EXIFTOOL in a second run of C, which must be
# 1 + 2·⌈n/16⌉) and C's peak resident memory (VmHWM, sampled in that second run); then D, E and
# D/E. Every tree is removed at exit.
set -euo pipefail

usage() {
    sed -n '4,12p' "$0" | sed 's/^#//' >&2
    exit 2
}

[[ $# -ge 1 ]] || usage
build=$1
shift
sets=16,160,1000
rounds=3
work=/tmp
while [[ $# -gt 0 ]]; do
    case $1 in
        --sets) sets=$2; shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        --work-dir) work=$2; shift 2 ;;
        *) usage ;;
    esac
done

core=$build/libexec/tallyport/kivo-metadata-core
exiftool=$(command -v exiftool || true)
[[ -x $core ]] || { echo "no extractor at $core: build the kivo-metadata-core target first" >&2; exit 1; }
[[ -n $exiftool ]] || { echo "exiftool is not installed" >&2; exit 1; }
command -v ffmpeg > /dev/null || { echo "ffmpeg is not installed" >&2; exit 1; }

root=$(mktemp -d "$work/extractor-bench.XXXXXX")
trap 'rm -rf "$root"' EXIT

args=(-json -G1 -a -u -q -q -api largefilesupport=1)

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=320x180:rate=25 -f lavfi -i sine=sample_rate=48000 -t 1 \
    -c:v libx264 -pix_fmt yuv420p -c:a aac -timecode 01:00:00:00 "$root/base.mov"

# Counts its starts, then runs the real exiftool.
cat > "$root/exiftool-counting" <<WRAP
#!/bin/sh
echo start >> "$root/starts"
exec "$exiftool" "\$@"
WRAP
chmod +x "$root/exiftool-counting"

# Rows A to C over the set in `files`; output and messages to /dev/null.
row_a() {
    "$exiftool" "${args[@]}" -n -- "${files[@]}"
    "$exiftool" "${args[@]}" -- "${files[@]}"
}
row_b() {
    "$exiftool" -ver
    for ((i = 0; i < ${#files[@]}; i += 16)); do
        "$exiftool" "${args[@]}" -n -- "${files[@]:i:16}"
        "$exiftool" "${args[@]}" -- "${files[@]:i:16}"
    done
}
row_c() { KIVO_EXIFTOOL=$exiftool "$core" scan "$set_dir"; }

# Runs a row; `wall` is its seconds, `cpu` the processor seconds of it and its children (user and
# system), which a machine busy with other work disturbs less than the wall time.
measure() {
    local times
    times=$( { TIMEFORMAT='%R %U %S'; time "$1" > /dev/null 2>&1; } 2>&1 )
    wall=$(awk '{ printf "%.2f", $1 }' <<< "$times")
    cpu=$(awk '{ printf "%.2f", $2 + $3 }' <<< "$times")
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%.2f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

make_set() {
    local dir=$1 count=$2
    mkdir -p "$dir"
    for ((i = 1; i <= count; i++)); do cp "$root/base.mov" "$(printf '%s/C%04d.MOV' "$dir" "$i")"; done
}

printf '%6s %8s %8s %8s %6s %6s %9s %9s %9s %7s %8s %8s %10s\n' clips A_s B_s C_s C/B C/A A_cpu_s B_cpu_s C_cpu_s \
    cpu_C/B starts expected C_peak_KiB
IFS=, read -r -a counts <<< "$sets"
for n in "${counts[@]}"; do
    set_dir=$root/set$n
    make_set "$set_dir" "$n"
    files=("$set_dir"/*.MOV)
    sync

    declare -A walls=() cpus=()
    for ((r = 0; r < rounds; r++)); do
        order=(a b c)
        ((r % 2 == 1)) && order=(c b a)
        for row in "${order[@]}"; do
            measure "row_$row"
            walls[$row]+="$wall "
            cpus[$row]+="$cpu "
        done
    done
    a=$(median ${walls[a]}) a_cpu=$(median ${cpus[a]})
    b=$(median ${walls[b]}) b_cpu=$(median ${cpus[b]})
    c=$(median ${walls[c]}) c_cpu=$(median ${cpus[c]})

    # The second run: exiftool starts and the peak resident memory, sampled until it ends.
    rm -f "$root/starts"
    KIVO_EXIFTOOL=$root/exiftool-counting "$core" scan "$set_dir" > /dev/null &
    pid=$!
    peak=0
    while kill -0 "$pid" 2> /dev/null; do
        hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status" 2> /dev/null || true)
        [[ -n $hwm && $hwm -gt $peak ]] && peak=$hwm
        sleep 0.05
    done
    wait "$pid"
    starts=$(wc -l < "$root/starts")
    expected=$((1 + 2 * ((n + 15) / 16)))

    printf '%6d %8s %8s %8s %6s %6s %9s %9s %9s %7s %8d %8d %10d\n' "$n" "$a" "$b" "$c" "$(ratio "$c" "$b")" \
        "$(ratio "$c" "$a")" "$a_cpu" "$b_cpu" "$c_cpu" "$(ratio "$c_cpu" "$b_cpu")" "$starts" "$expected" "$peak"
    [[ $starts -eq $expected ]] || echo "  exiftool starts: $starts, expected $expected" >&2
    rm -rf "$set_dir"
done

# D and E: 16 clips, each verified at two copies.
make_set "$root/copy1" 16
make_set "$root/copy2" 16
sync
t0=$(now)
for clip in "$root"/copy1/*.MOV; do
    KIVO_EXIFTOOL=$exiftool "$core" extract "$clip" --also "$root/copy2/${clip##*/}" > /dev/null
done
t1=$(now)
d=$(seconds "$t0" "$t1")
t0=$(now)
for clip in "$root"/copy1/*.MOV; do "$exiftool" "${args[@]}" -n -- "$clip" > /dev/null; done
t1=$(now)
e=$(seconds "$t0" "$t1")
printf '\n16 clips, two copies each: D (extract per clip) %s s, E (one exiftool run per clip) %s s, D/E %s\n' \
    "$d" "$e" "$(ratio "$d" "$e")"
