#!/usr/bin/env bash
# Whole-job throughput of tallyport-offload, beside the plain tools, in one run:
#   1. a 2 GiB card-like tree (a few large clips, many small sidecars) to 2 destinations:
#      the driver (xxHash64, then SHA-1) beside `cp -r` to each destination, `sync`, then hashing
#      every copy with xxhsum (then sha1sum);
#   2. 10,000 files of 256 KiB to 2 destinations: files per second;
#   3. ten 200 MiB clips (ffmpeg MOVs with timecode) with their XMLs to 2 destinations, metadata
#      extraction off and on, beside one direct extractor run on one clip: extraction runs while
#      later clips copy, so (on - off) should stay within twice that one run.
# The source is freshly written, so it is read from the page cache by every contender; copies
# go to the same filesystem as the source. The driver flushes every copy to stable storage; the
# `cp` figures are given without and with the final `sync`.
#
# usage: bench/offload_bench.sh BUILD_DIR [WORK_DIR]
#   BUILD_DIR: a Release tree configured with -DTP_BUILD_BENCH=ON -DTP_SANITIZE=
#   WORK_DIR:  where the trees are made (default: a new folder under /tmp); removed at the end
set -euo pipefail

build=${1:?usage: bench/offload_bench.sh BUILD_DIR [WORK_DIR]}
driver=$build/bin/tallyport-offload
[[ -x $driver ]] || { echo "no driver at $driver (cmake --build $build --target tallyport-offload)" >&2; exit 64; }
for tool in xxhsum sha1sum openssl split ffmpeg; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 69; }
done

work=${2:-$(mktemp -d /tmp/tallyport-bench-XXXXXX)}
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

# The largest moment: the 2 GiB source, two driver copies and two cp copies (10 GiB), plus room.
need_kib=$((12 * 1024 * 1024))
free_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
if ((free_kib < need_kib)); then
    echo "not enough free space in $work: $((free_kib / 1024)) MiB free, $((need_kib / 1024)) MiB needed" >&2
    exit 75
fi

# The driver's settings, logs and history stay inside the work folder.
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
export XDG_STATE_HOME=$work/home/.local/state XDG_CACHE_HOME=$work/home/.cache
mkdir -p "$HOME"

# Fast incompressible bytes (openssl's end of the pipe is cut off by head, on purpose).
random_bytes() {
    (
        set +o pipefail
        openssl enc -aes-128-ctr -pass pass:tallyport -nosalt -pbkdf2 -iter 1 </dev/zero 2>/dev/null | head -c "$1"
    )
}

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
rate() { awk -v bytes="$1" -v s="$2" 'BEGIN { printf "%.0f", bytes / s / 1048576 }'; }

hash_copies() {  # tool, folders...
    local tool=$1
    shift
    find "$@" -type f -print0 | xargs -0 -n 64 -P 1 "$tool" >/dev/null 2>&1  # xxhsum draws progress on stderr
}

echo "machine: $(nproc) CPUs, $(awk '/MemTotal/ { printf "%d GiB", $2 / 1048576 }' /proc/meminfo) RAM," \
    "work folder on $(df -P "$work" | awk 'NR == 2 { print $1 }') ($(stat -f -c %T "$work"))"

# --- 1. card-like tree ---------------------------------------------------------------------------
card=$work/card
mkdir -p "$card/PRIVATE/M4ROOT/CLIP" "$card/PRIVATE/M4ROOT/THMBNL" "$card/PRIVATE/M4ROOT/SUB"
for i in 1 2 3 4; do random_bytes $((448 * 1048576)) >"$card/PRIVATE/M4ROOT/CLIP/C000$i.MP4"; done
for i in $(seq -w 1 1000); do
    random_bytes $((96 * 1024)) >"$card/PRIVATE/M4ROOT/CLIP/C$i.XML"
    random_bytes $((160 * 1024)) >"$card/PRIVATE/M4ROOT/THMBNL/C$i.JPG"
done
card_bytes=$(du -sb "$card" | cut -f1)
card_files=$(find "$card" -type f | wc -l)
echo "card: $card_files files, $((card_bytes / 1048576)) MiB"
sync

# Runs the driver; sets `total` (seconds) and `copying` (seconds until the first destination's
# MHL line: the file passes are over and the documents are being written).
timed_driver() {  # log file, driver arguments...
    local log=$1 start status end
    shift
    : >"$log"
    rm -f "$log.copied"
    start=$(now)
    set +e
    "$driver" "$@" 2>&1 | while IFS= read -r line; do
        printf '%s\n' "$line" >>"$log"
        if [[ ! -e $log.copied && $line == "MHL scris:"* ]]; then now >"$log.copied"; fi
    done
    status=${PIPESTATUS[0]}
    set -e
    end=$(now)
    if ((status != 0)); then
        echo "driver failed ($status):" >&2
        tail -20 "$log" >&2
        exit 1
    fi
    total=$(elapsed "$start" "$end")
    copying=$total
    [[ -e $log.copied ]] && copying=$(elapsed "$start" "$(cat "$log.copied")")
}

run_driver() {  # model, label
    local dests=("$work/d1" "$work/d2")
    rm -rf "${dests[@]}"
    mkdir -p "${dests[@]}"
    sync
    timed_driver "$work/driver-$1.log" --source "$card" --dest "${dests[0]}" --dest "${dests[1]}" --model "$1" \
        --no-resume --folder-name bench
    printf '%-44s %8ss  %6s MiB/s read; file passes %ss (%s MiB/s read)\n' "$2" "$total" \
        "$(rate "$card_bytes" "$total")" "$copying" "$(rate "$card_bytes" "$copying")"
    rm -rf "${dests[@]}"
}

run_cp() {  # hash tool, label
    local dests=("$work/c1" "$work/c2") start copied synced end
    rm -rf "${dests[@]}"
    mkdir -p "${dests[@]}"
    sync
    start=$(now)
    cp -r "$card" "${dests[0]}/"
    cp -r "$card" "${dests[1]}/"
    copied=$(now)
    sync
    synced=$(now)
    hash_copies "$1" "${dests[@]}"
    end=$(now)
    local s_nosync s_all
    s_nosync=$(awk -v a="$start" -v c="$copied" -v s="$synced" -v e="$end" 'BEGIN { printf "%.2f", (c - a) + (e - s) }')
    s_all=$(elapsed "$start" "$end")
    printf '%-44s %8ss  %6s MiB/s read (without sync: %ss)\n' "$2" "$s_all" "$(rate "$card_bytes" "$s_all")" \
        "$s_nosync"
    rm -rf "${dests[@]}"
}

echo
echo "2 GiB card to 2 destinations"
run_driver xxhash64 "tallyport-offload --model xxhash64"
run_cp xxhsum "cp -r x2 + sync + xxhsum of every copy"
run_driver sha1 "tallyport-offload --model sha1"
run_cp sha1sum "cp -r x2 + sync + sha1sum of every copy"
rm -rf "$card"

# --- 2. many small files -----------------------------------------------------------------------
small=$work/small
mkdir -p "$small/CLIPS"
random_bytes $((10000 * 262144)) | (cd "$small/CLIPS" && split -b 262144 -a 5 -d - F)
count=$(find "$small" -type f | wc -l)
echo
echo "$count files of 256 KiB to 2 destinations"
rm -rf "$work/d1" "$work/d2"
mkdir -p "$work/d1" "$work/d2"
sync
timed_driver "$work/driver-small.log" --source "$small" --dest "$work/d1" --dest "$work/d2" --no-resume \
    --folder-name bench
printf '%-44s %8ss  %6.0f files/s; file passes %ss (%.0f files/s)\n' "tallyport-offload --model xxhash64" "$total" \
    "$(awk -v n="$count" -v s="$total" 'BEGIN { print n / s }')" "$copying" \
    "$(awk -v n="$count" -v s="$copying" 'BEGIN { print n / s }')"
rm -rf "$work/d1" "$work/d2"
mkdir -p "$work/c1" "$work/c2"
sync
start=$(now)
cp -r "$small" "$work/c1/"
cp -r "$small" "$work/c2/"
sync
hash_copies xxhsum "$work/c1" "$work/c2"
end=$(now)
s=$(elapsed "$start" "$end")
printf '%-44s %8ss  %6.0f files/s\n' "cp -r x2 + sync + xxhsum of every copy" "$s" \
    "$(awk -v n="$count" -v s="$s" 'BEGIN { print n / s }')"

# --- 3. metadata extraction beside the copy ------------------------------------------------------
extractor=$build/libexec/tallyport/kivo-metadata-core
echo
echo "10 clips of 200 MiB with XMLs to 2 destinations, metadata extraction off and on"
if [[ ! -x $extractor ]]; then
    echo "skipped: no extractor at $extractor (cmake --build $build --target kivo-metadata-core)"
    exit 0
fi
clips=$work/clips
mkdir -p "$clips/CLIP"
# Uncompressed 1080p frames make the clip's size exact enough: 200 MiB of 3 MiB frames.
frames=$((200 * 1048576 / (1920 * 1080 * 3 / 2)))
ffmpeg -v error -f lavfi -i "testsrc2=size=1920x1080:rate=25" -frames:v "$frames" -c:v rawvideo -pix_fmt yuv420p \
    -timecode 01:00:00:00 "$clips/CLIP/A001.MOV"
for i in $(seq -w 2 10); do cp "$clips/CLIP/A001.MOV" "$clips/CLIP/A0$i.MOV"; done
for f in "$clips"/CLIP/*.MOV; do
    printf '<?xml version="1.0"?>\n<NonRealTimeMeta><Duration value="%s"/></NonRealTimeMeta>\n' "$frames" \
        >"${f%.MOV}.XML"
done
clip_bytes=$(du -sb "$clips" | cut -f1)

# One run of the extractor on one clip, as the job runs it on each.
cp "$clips/CLIP/A001.MOV" "$work/one.MOV"
start=$(now)
if ! one_out=$("$extractor" extract "$work/one.MOV" 2>&1); then
    echo "skipped: the extractor cannot extract yet: $one_out"
    exit 0
fi
one=$(elapsed "$start" "$(now)")
rm -f "$work/one.MOV"*

extraction_run() {  # label, extra driver arguments...
    local label=$1
    shift
    rm -rf "$work/d1" "$work/d2"
    mkdir -p "$work/d1" "$work/d2"
    sync
    TP_METADATA_CORE=$extractor timed_driver "$work/driver-meta.log" --source "$clips" --dest "$work/d1" \
        --dest "$work/d2" --no-resume --folder-name bench "$@"
    printf '%-44s %8ss  %6s MiB/s read\n' "$label" "$total" "$(rate "$clip_bytes" "$total")"
}
extraction_run "tallyport-offload, extraction off"
off=$total
extraction_run "tallyport-offload --metadata" --metadata
on=$total
printf '%-44s %8ss\n' "one extractor run on one clip" "$one"
awk -v on="$on" -v off="$off" -v one="$one" 'BEGIN {
    extra = on - off
    printf "extraction added %.2fs; target: at most %.2fs (twice one run): %s\n", extra, 2 * one,
        (extra <= 2 * one ? "met" : "missed")
}'
rm -rf "$work/d1" "$work/d2" "$clips"
