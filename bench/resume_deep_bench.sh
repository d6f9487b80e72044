#!/usr/bin/env bash
# A resume beside the job it resumes, and a deep chain of folders beside the durable floor.
#
#   bench/resume_deep_bench.sh BUILD_DIR [--before BUILD_DIR] [--rounds N] [--files N] [--depth N]
#                              [--work-dir DIR] [--rows resume|deep|both]
#
#   BUILD_DIR      a Release tree with the driver and the floor built (see bench/small_files_bench.sh)
#   --before DIR   another such tree (an older commit): each row runs both drivers, alternated
#   --rounds N     rounds per row (default 3)
#   --files N      files of 16 KiB in the resumed job (default 20000)
#   --depth N      folders in the chain, one 4 KiB file in each (default 300)
#   --work-dir DIR where the trees are made, in a new folder of their own (default /tmp)
#   --rows WHICH   the rows to run: resume, deep or both (default both)
#
# Rows, each to two destinations on the work folder's disk:
#   resume  the driver copies N x 16 KiB afresh (--no-resume), then is run again with --resume into
#           the job folder it finished: every copy is verified in place (source and copies read
#           again), nothing is copied. Gives the fresh job's and the resume's seconds and
#           resume/fresh (median of the rounds' ratios).
#   deep    a chain of DEPTH folders, each holding one 4 KiB file and the next folder: the driver
#           (--no-resume) against tallyport-durable-floor, driver/floor (median of the rounds' ratios).
# With --before, each round runs the two drivers in alternated order (before first in odd rounds).
# Everything is synced before each run; every tree, and the drivers' settings, logs and history
# (kept in the work folder through HOME and XDG_*), are removed at exit.
set -euo pipefail

# shellcheck source=bench/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

usage() {
    sed -n '4,14p' "$0" | sed 's/^#//' >&2
    exit 64
}

(($# >= 1)) || usage
[[ $1 == -h || $1 == --help ]] && usage
build=$1
shift
before_build=""
rounds=3
files=20000
depth=300
work_parent=/tmp
rows=both
while (($# > 0)); do
    case $1 in
        --before) before_build=${2:?--before needs a build tree}; shift 2 ;;
        --rounds) rounds=${2:?--rounds needs a number}; shift 2 ;;
        --files) files=${2:?--files needs a number}; shift 2 ;;
        --depth) depth=${2:?--depth needs a number}; shift 2 ;;
        --work-dir) work_parent=${2:?--work-dir needs a folder}; shift 2 ;;
        --rows) rows=${2:?--rows needs resume, deep or both}; shift 2 ;;
        *) usage ;;
    esac
done
[[ $rows == resume || $rows == deep || $rows == both ]] || usage
for n in "$rounds" "$files" "$depth"; do
    [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "a positive number is wanted, not '$n'" >&2; exit 64; }
done

floor=$build/bench/tallyport-durable-floor
declare -A drivers=([after]=$build/bin/tallyport-offload)
labels=(after)
if [[ -n $before_build ]]; then
    drivers[before]=$before_build/bin/tallyport-offload
    labels=(before after)
fi
for label in "${labels[@]}"; do
    [[ -x ${drivers[$label]} ]] || { echo "no driver at ${drivers[$label]}" >&2; exit 64; }
done
[[ -x $floor ]] || { echo "no floor at $floor (cmake --build $build --target tallyport-durable-floor)" >&2; exit 64; }
command -v openssl >/dev/null || { echo "missing tool: openssl" >&2; exit 69; }

mkdir -p "$work_parent"
work=$(mktemp -d "$work_parent/tallyport-resume-deep-XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

need_kib=$(((files * 16 * 3) + depth * 4 * 3 + 512 * 1024))
free_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
((need_kib <= free_kib)) || { echo "not enough free space in $work: $((need_kib / 1024)) MiB needed" >&2; exit 75; }

export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
export XDG_STATE_HOME=$work/home/.local/state XDG_CACHE_HOME=$work/home/.cache

# One driver run into d1 and d2 of `place`; sets `seconds`.
run_driver() {  # driver, source, place, count, resume|no-resume
    local start end
    mkdir -p "$HOME" "$3/d1" "$3/d2"
    sync
    start=$(now)
    "$1" --source "$2" --dest "$3/d1" --dest "$3/d2" --model xxhash64 "--$5" --folder-name bench \
        >"$work/driver.log" 2>&1 || fail "tallyport-offload --$5" "$work/driver.log"
    end=$(now)
    seconds=$(elapsed "$start" "$end")
    [[ $(copies_in "$3/d1") == "$4" && $(copies_in "$3/d2") == "$4" ]] || fail "tallyport-offload (copies missing)" "$work/driver.log"
}

run_floor() {  # source, place, count
    local start end
    mkdir -p "$2/f1" "$2/f2"
    sync
    start=$(now)
    "$floor" "$1" "$2/f1" "$2/f2" >"$work/floor.log" 2>&1 || fail "tallyport-durable-floor" "$work/floor.log"
    end=$(now)
    seconds=$(elapsed "$start" "$end")
    [[ $(copies_in "$2/f1") == "$3" && $(copies_in "$2/f2") == "$3" ]] || fail "tallyport-durable-floor (copies missing)" "$work/floor.log"
    rm -rf "$2/f1" "$2/f2"
}

# The labels in this round's order: alternated, so that neither the page cache nor a neighbour's
# load favours one.
round_order() {  # round
    if ((${#labels[@]} == 1 || $1 % 2 == 1)); then echo "${labels[@]}"; else echo "after before"; fi
}

echo "machine: $(nproc) CPUs, $(awk '/MemTotal/ { printf "%d GiB", $2 / 1048576 }' /proc/meminfo) RAM;" \
    "load average $(cut -d' ' -f1-3 /proc/loadavg); work folder $work" \
    "($(findmnt -n -o FSTYPE,SOURCE -T "$work" | awk '{ print $1 ", " $2 }'))"

# --- resume -------------------------------------------------------------------------------------
if [[ $rows != deep ]]; then
place=$work/resume
mkdir -p "$place/source/CLIPS"
random_bytes $((files * 16384)) | (cd "$place/source/CLIPS" && split -b 16384 -a 6 -d --additional-suffix=.bin - clip_)
sync
echo
echo "== resume of the finished $files x 16 KiB job, 2 destinations, $rounds rounds =="
printf '%-6s %-8s %10s %10s %13s\n' round driver fresh resume resume/fresh
declare -A fresh_s=() resume_s=() ratios=()
for ((round = 1; round <= rounds; round++)); do
    for label in $(round_order "$round"); do
        rm -rf "$HOME" "$place/d1" "$place/d2"
        run_driver "${drivers[$label]}" "$place/source" "$place" "$files" no-resume
        fresh=$seconds
        run_driver "${drivers[$label]}" "$place/source" "$place" "$files" resume
        resumed=$seconds
        grep -q "bench (2)" <(find "$place/d1" -maxdepth 1) && fail "the resume took a new folder" "$work/driver.log"
        r=$(ratio "$resumed" "$fresh")
        fresh_s[$label]+="$fresh "
        resume_s[$label]+="$resumed "
        ratios[$label]+="$r "
        printf '%-6s %-8s %9.2fs %9.2fs %13.2f\n' "$round" "$label" "$fresh" "$resumed" "$r"
    done
done
rm -rf "$place"
printf '%-8s %12s %12s %13s\n' median fresh resume resume/fresh
for label in "${labels[@]}"; do
    # shellcheck disable=SC2086
    printf '%-8s %11.2fs %11.2fs %13.2f\n' "$label" "$(printf '%s\n' ${fresh_s[$label]} | median)" \
        "$(printf '%s\n' ${resume_s[$label]} | median)" "$(printf '%s\n' ${ratios[$label]} | median)"
done
fi

# --- deep chain ---------------------------------------------------------------------------------
[[ $rows == resume ]] && exit 0
place=$work/deep
folder=$place/source
for ((level = 1; level <= depth; level++)); do
    folder=$folder/$level
    mkdir -p "$folder"
    random_bytes 4096 >"$folder/clip_$level.bin"
done
sync
echo
echo "== a chain of $depth folders, one 4 KiB file in each, 2 destinations, $rounds rounds =="
printf '%-6s %-8s %10s %10s %13s\n' round driver driver floor driver/floor
declare -A deep_s=() floor_s=() deep_ratios=()
for ((round = 1; round <= rounds; round++)); do
    for label in $(round_order "$round"); do
        rm -rf "$HOME" "$place/d1" "$place/d2"
        # The floor and the driver alternate too.
        if ((round % 2 == 1)); then
            run_floor "$place/source" "$place" "$depth"
            floor_took=$seconds
            run_driver "${drivers[$label]}" "$place/source" "$place" "$depth" no-resume
            driver_took=$seconds
        else
            run_driver "${drivers[$label]}" "$place/source" "$place" "$depth" no-resume
            driver_took=$seconds
            run_floor "$place/source" "$place" "$depth"
            floor_took=$seconds
        fi
        r=$(ratio "$driver_took" "$floor_took")
        deep_s[$label]+="$driver_took "
        floor_s[$label]+="$floor_took "
        deep_ratios[$label]+="$r "
        printf '%-6s %-8s %9.2fs %9.2fs %13.2f\n' "$round" "$label" "$driver_took" "$floor_took" "$r"
    done
done
printf '%-8s %12s %12s %13s\n' median driver floor driver/floor
for label in "${labels[@]}"; do
    # shellcheck disable=SC2086
    printf '%-8s %11.2fs %11.2fs %13.2f\n' "$label" "$(printf '%s\n' ${deep_s[$label]} | median)" \
        "$(printf '%s\n' ${floor_s[$label]} | median)" "$(printf '%s\n' ${deep_ratios[$label]} | median)"
done
echo
