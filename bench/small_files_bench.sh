#!/usr/bin/env bash
# Many files to two destinations: the job driver beside its durable floor and the plain tools.
#
#   bench/small_files_bench.sh BUILD_DIR [--sets LIST] [--tmpfs] [--rounds N] [--work-dir DIR]
#                              [--before DIR]
#
#   BUILD_DIR      a Release tree with the driver and the floor built:
#                    cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTP_BUILD_BENCH=ON \
#                        -DTP_SANITIZE= -DTP_WERROR=ON
#                    cmake --build build/bench -j 4 --target tallyport-offload tallyport-durable-floor
#   --sets LIST    comma-separated sets COUNTxSIZE[@disk|@tmpfs], SIZE in bytes or with k or m
#                  (KiB, MiB); without a place a set is on disk. Default:
#                  2000x256k,200x8m,10000x256k,2000x256k@tmpfs,200x8m@tmpfs
#   --tmpfs        also run every disk set of --sets on tmpfs
#   --scale        the sets that show whether the time per file stays flat as a job grows:
#                  2000x16k,20000x16k,100000x16k, on disk and on tmpfs (with --rounds 1 unless
#                  --rounds is given); a last table compares each set's time per file with the
#                  smallest set's on the same place
#   --rounds N     rounds per set (default 5)
#   --work-dir DIR where the "disk" trees are made, in a new folder of their own (default /tmp)
#   --before DIR   also run the driver of another Release tree (DIR/bin/tallyport-offload) in every
#                  round, next to this tree's driver (before it in odd rounds, after it in even ones)
#
# A quick run: bench/small_files_bench.sh build/bench --sets 2000x256k --rounds 3
#
# Contenders, each copying the set's source folder to two fresh, empty destination folders:
#   driver  tallyport-offload --model xxhash64 (the whole job: copies, verification, documents);
#   floor   tallyport-durable-floor, this folder's program that keeps the driver's promise for
#           every file (one read, XXH64 of source and copies, fsync'd temporary, rename in listing
#           order, folder flushed) and does nothing else: what the driver could come down to;
#   group   tallyport-durable-floor --group: the same promise kept a group of up to 256 files at a
#           time (temporaries written, one syncfs of the destination's filesystem, renames in
#           order, one flush per folder), as the driver keeps it on a local filesystem;
#   chained tallyport-durable-floor --chained: groups as --group, but the syncfs that makes a
#           group's temporaries durable also makes the previous group's renames durable (no folder
#           flush): what a flush a group can come down to;
#   cp      cp -r to each destination, sync, then xxhsum -H1 (XXH64) of every copy.
# Rounds alternate the order (driver floor group chained cp, then each rotation of it, then each
# rotation reversed), so that neither the page cache nor a neighbour's load favours one.
# The source is freshly written and read from the page cache by every contender; everything is
# synced before each contender starts. Per set the script prints the median seconds and time per
# file of each contender, the medians of the per-round ratios driver/floor, driver/group,
# driver/chained and driver/cp, and
# the driver's peak resident memory (the highest of its rounds).
#
# The tmpfs sets run on a tmpfs mounted by the script (as root, in a private mount namespace
# where unshare is allowed, so the mount ends with the script whatever happens; unmounted at exit
# in any case); where mounting is refused they are skipped with the reason. Free space (and
# memory for the tmpfs) is checked before anything is written; every tree, and the driver's
# settings, logs and history (kept in the work folder through HOME and XDG_*), are removed at exit.
set -euo pipefail

# shellcheck source=bench/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

usage() {
    sed -n '4,24p' "$0" | sed 's/^#//' >&2
    exit 64
}

(($# >= 1)) || usage
arguments=("$@")
[[ $1 == -h || $1 == --help ]] && usage
build=$1
shift
sets_arg=2000x256k,200x8m,10000x256k,2000x256k@tmpfs,200x8m@tmpfs
also_tmpfs=0
rounds=5
rounds_given=0
work_parent=/tmp
while (($# > 0)); do
    case $1 in
        --sets) sets_arg=${2:?--sets needs a list}; shift 2 ;;
        --tmpfs) also_tmpfs=1; shift ;;
        --scale) sets_arg=2000x16k,20000x16k,100000x16k; also_tmpfs=1; scale=1; shift ;;
        --rounds) rounds=${2:?--rounds needs a number}; rounds_given=1; shift 2 ;;
        --work-dir) work_parent=${2:?--work-dir needs a folder}; shift 2 ;;
        --before) before_build=${2:?--before needs a build folder}; shift 2 ;;
        *) usage ;;
    esac
done
[[ ${scale:-0} == 1 && $rounds_given == 0 ]] && rounds=1
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "--rounds wants a positive number, not '$rounds'" >&2; exit 64; }

driver=$build/bin/tallyport-offload
floor=$build/bench/tallyport-durable-floor
[[ -x $driver ]] || { echo "no driver at $driver (cmake --build $build --target tallyport-offload)" >&2; exit 64; }
before_driver=""
if [[ -n ${before_build:-} ]]; then
    before_driver=$before_build/bin/tallyport-offload
    [[ -x $before_driver ]] || { echo "no driver at $before_driver" >&2; exit 64; }
fi
[[ -x $floor ]] || { echo "no floor at $floor (cmake --build $build --target tallyport-durable-floor)" >&2; exit 64; }
for tool in xxhsum openssl split; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 69; }
done

# --- the sets -----------------------------------------------------------------------------------
# Each set as "COUNT SIZE_BYTES PLACE".
sets=()
add_set() {  # COUNTxSIZE[@place]
    local named=$1 place=disk count size unit
    if [[ $named == *@* ]]; then
        place=${named#*@}
        named=${named%@*}
    fi
    [[ $place == disk || $place == tmpfs ]] || { echo "unknown place in set '$1' (disk or tmpfs)" >&2; exit 64; }
    [[ $named =~ ^([1-9][0-9]*)x([1-9][0-9]*)([kKmM]?)$ ]] || { echo "bad set '$1' (COUNTxSIZE, e.g. 2000x256k)" >&2; exit 64; }
    count=${BASH_REMATCH[1]}
    size=${BASH_REMATCH[2]}
    unit=${BASH_REMATCH[3],,}
    [[ $unit == k ]] && size=$((size * 1024))
    [[ $unit == m ]] && size=$((size * 1048576))
    sets+=("$count $size $place")
}
IFS=, read -r -a named_sets <<<"$sets_arg"
for named in "${named_sets[@]}"; do
    add_set "$named"
    [[ $also_tmpfs == 1 && $named != *@* ]] && add_set "$named@tmpfs"
done
((${#sets[@]} > 0)) || usage
wants_tmpfs=0
for set in "${sets[@]}"; do [[ $set == *tmpfs ]] && wants_tmpfs=1; done

# A tmpfs mounted in a mount namespace of the script's own cannot outlive the script, even when
# it is killed; so the script starts again inside one where it may.
if ((wants_tmpfs)) && [[ -z ${TP_SMALL_FILES_PRIVATE_MOUNTS:-} ]] && ((EUID == 0)) \
    && unshare --mount --propagation private true 2>/dev/null; then
    export TP_SMALL_FILES_PRIVATE_MOUNTS=1
    exec unshare --mount --propagation private "$0" "${arguments[@]}"
fi

# --- the work folder ----------------------------------------------------------------------------
mkdir -p "$work_parent"
work=$(mktemp -d "$work_parent/tallyport-small-files-XXXXXX")
tmpfs_dir=$work/tmpfs
tmpfs_mounted=0
cleanup() {
    if ((tmpfs_mounted)); then
        umount "$tmpfs_dir" 2>/dev/null || umount -l "$tmpfs_dir" 2>/dev/null || true
    fi
    # Never into a tmpfs that is still mounted: its mount point stays behind instead.
    if mountpoint -q "$tmpfs_dir" 2>/dev/null; then
        echo "warning: $tmpfs_dir is still mounted; left in place" >&2
        return
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

bytes_of() { echo $(($(cut -d' ' -f1 <<<"$1") * $(cut -d' ' -f2 <<<"$1"))); }

# The largest moment of a set: its source and one contender's two copies, plus room for the
# driver's documents.
need_disk_kib=0
need_tmpfs_kib=0
for set in "${sets[@]}"; do
    need=$(($(bytes_of "$set") * 3 / 1024 + 512 * 1024))
    if [[ $set == *disk ]]; then
        ((need > need_disk_kib)) && need_disk_kib=$need
    else
        ((need > need_tmpfs_kib)) && need_tmpfs_kib=$need
    fi
done
free_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
if ((need_disk_kib > free_kib)); then
    echo "not enough free space in $work: $((free_kib / 1024)) MiB free, $((need_disk_kib / 1024)) MiB needed" >&2
    exit 75
fi

tmpfs_refusal=""
if ((need_tmpfs_kib > 0)); then
    available_kib=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
    mkdir -p "$tmpfs_dir"
    # Room is left for the page cache of the disk sets and for the programs themselves.
    if ((need_tmpfs_kib + 2 * 1048576 > available_kib)); then
        tmpfs_refusal="not enough memory for a $((need_tmpfs_kib / 1024)) MiB tmpfs ($((available_kib / 1024)) MiB available)"
    elif ! mount_error=$(mount -t tmpfs -o "size=${need_tmpfs_kib}k,mode=0700" tallyport-bench "$tmpfs_dir" 2>&1); then
        tmpfs_refusal="cannot mount a tmpfs: ${mount_error:-refused}"
    else
        tmpfs_mounted=1
    fi
fi

# The driver's settings, logs and history stay inside the work folder; each driver run gets a
# fresh home, so every round does the same work.
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
export XDG_STATE_HOME=$work/home/.local/state XDG_CACHE_HOME=$work/home/.cache

# --- measuring ----------------------------------------------------------------------------------
# Fast incompressible bytes (openssl's end of the pipe is cut off by head, on purpose).
# Peak resident memory (KiB) of a command, into the file named first: /usr/bin/time where it is
# installed, else the highest VmHWM seen while the command runs.
peak_memory_run() {  # peak file, log file, command...
    local peak=$1 log=$2 pid status
    shift 2
    if [[ -x /usr/bin/time ]]; then
        /usr/bin/time -f %M -o "$peak" "$@" >"$log" 2>&1
        return
    fi
    "$@" >"$log" 2>&1 &
    pid=$!
    (
        highest=0
        while [[ -r /proc/$pid/status ]]; do
            hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
            [[ -n $hwm ]] && ((hwm > highest)) && highest=$hwm && echo "$highest" >"$peak"
            sleep 0.05
        done
    ) &
    local watcher=$!
    status=0
    wait "$pid" || status=$?
    wait "$watcher" || true
    return "$status"
}

# Each contender sets `seconds`; the driver also `peak_kib`.
run_driver() {  # source, place, count
    local d1=$2/d1 d2=$2/d2 start end
    rm -rf "$HOME"
    mkdir -p "$HOME" "$d1" "$d2"
    sync
    start=$(now)
    peak_memory_run "$work/driver.peak" "$work/driver.log" "$driver" --source "$1" --dest "$d1" --dest "$d2" \
        --model xxhash64 --no-resume --folder-name bench || fail "tallyport-offload" "$work/driver.log"
    end=$(now)
    seconds=$(elapsed "$start" "$end")
    peak_kib=$(tail -1 "$work/driver.peak")
    [[ $(copies_in "$d1") == "$3" && $(copies_in "$d2") == "$3" ]] || fail "tallyport-offload (copies missing)" "$work/driver.log"
    rm -rf "$d1" "$d2"
}

# The other tree's driver, as `run_driver` runs this one's; the peak memory stays this driver's.
run_before() {  # source, place, count
    local driver=$before_driver own_peak=${peak_kib:-0}
    run_driver "$@"
    peak_kib=$own_peak
}

# The durable floor as a contender: $1 its flag ("" for a flush per copy), then source, place, count.
run_floor_with() {
    local flag=$1 d1=$3/f1 d2=$3/f2 start end name=tallyport-durable-floor${1:+ $1}
    mkdir -p "$d1" "$d2"
    sync
    start=$(now)
    "$floor" ${flag:+"$flag"} "$2" "$d1" "$d2" >"$work/floor.log" 2>&1 || fail "$name" "$work/floor.log"
    end=$(now)
    seconds=$(elapsed "$start" "$end")
    [[ $(copies_in "$d1") == "$4" && $(copies_in "$d2") == "$4" ]] || fail "$name (copies missing)" "$work/floor.log"
    rm -rf "$d1" "$d2"
}
run_floor() { run_floor_with "" "$@"; }
run_group() { run_floor_with --group "$@"; }
run_chained() { run_floor_with --chained "$@"; }

run_cp() {  # source, place, count
    local d1=$2/c1 d2=$2/c2 start end
    mkdir -p "$d1" "$d2"
    sync
    start=$(now)
    {
        cp -r "$1" "$d1/" && cp -r "$1" "$d2/" && sync &&
            find "$d1" "$d2" -type f -print0 | xargs -0 -n 64 -P 1 xxhsum -H1 >/dev/null  # progress on stderr
    } 2>"$work/cp.log" || fail "cp route" "$work/cp.log"
    end=$(now)
    seconds=$(elapsed "$start" "$end")
    [[ $(copies_in "$d1") == "$3" && $(copies_in "$d2") == "$3" ]] || fail "cp route (copies missing)" "$work/cp.log"
    rm -rf "$d1" "$d2"
}

# Each rotation of the contenders, then each rotation of them reversed.
contenders=(driver floor group chained cp)
orders=()
for ((i = 0; i < ${#contenders[@]}; i++)); do
    orders+=("$(printf '%s ' "${contenders[@]:i}" "${contenders[@]:0:i}" | sed 's/ $//')")
done
for ((i = 0; i < ${#contenders[@]}; i++)); do
    orders+=("$(printf '%s\n' "${contenders[@]:i}" "${contenders[@]:0:i}" | tac | tr '\n' ' ' | sed 's/ $//')")
done

run_set() {  # count, size, place
    local count=$1 size=$2 place_name=$3 place source round order contender
    if [[ $place_name == tmpfs ]]; then
        if [[ -n $tmpfs_refusal ]]; then
            echo
            echo "== $count x $(size_text "$size") on tmpfs: skipped, $tmpfs_refusal"
            return
        fi
        place=$tmpfs_dir
    else
        place=$work/disk
    fi
    mkdir -p "$place"
    source=$place/source
    mkdir -p "$source/CLIPS"
    random_bytes $((count * size)) | (cd "$source/CLIPS" && split -b "$size" -a 6 -d --additional-suffix=.bin - clip_)
    sync
    echo
    echo "== $count x $(size_text "$size") to 2 destinations, on $place_name" \
        "($(findmnt -n -o FSTYPE,SOURCE -T "$place" | awk '{ print $1 ", " $2 }')), $rounds rounds =="
    printf '%-6s %-37s %9s %9s %9s %9s %9s\n' round order driver floor group chained cp

    local -a driver_s=() floor_s=() group_s=() chained_s=() cp_s=() to_floor=() to_group=() to_chained=() to_cp=()
    local -a peaks=() before_s=() before_group=()
    for ((round = 1; round <= rounds; round++)); do
        order=${orders[$(((round - 1) % ${#orders[@]}))]}
        if [[ -n $before_driver ]]; then
            if ((round % 2)); then order=${order/driver/before driver}; else order=${order/driver/driver before}; fi
        fi
        local -A took=()
        for contender in $order; do
            "run_$contender" "$source" "$place" "$count"
            took[$contender]=$seconds
        done
        driver_s+=("${took[driver]}")
        [[ -n $before_driver ]] && before_s+=("${took[before]}") &&
            before_group+=("$(awk -v a="${took[before]}" -v b="${took[group]}" 'BEGIN { printf "%.3f", a / b }')")
        floor_s+=("${took[floor]}")
        group_s+=("${took[group]}")
        chained_s+=("${took[chained]}")
        cp_s+=("${took[cp]}")
        peaks+=("$peak_kib")
        to_floor+=("$(awk -v a="${took[driver]}" -v b="${took[floor]}" 'BEGIN { printf "%.3f", a / b }')")
        to_group+=("$(awk -v a="${took[driver]}" -v b="${took[group]}" 'BEGIN { printf "%.3f", a / b }')")
        to_chained+=("$(awk -v a="${took[driver]}" -v b="${took[chained]}" 'BEGIN { printf "%.3f", a / b }')")
        to_cp+=("$(awk -v a="${took[driver]}" -v b="${took[cp]}" 'BEGIN { printf "%.3f", a / b }')")
        printf '%-6s %-37s %8.2fs %8.2fs %8.2fs %8.2fs %8.2fs\n' "$round" "$order" "${took[driver]}" "${took[floor]}" \
            "${took[group]}" "${took[chained]}" "${took[cp]}"
        [[ -n $before_driver ]] && printf '%-44s %9s %8.2fs\n' "" before "${took[before]}"
        unset took
    done
    rm -rf "$source"

    printf '%-46s %9s %11s\n' "median of $rounds rounds" seconds "ms per file"
    median_line "tallyport-offload --model xxhash64" "$count" "${driver_s[@]}"
    [[ -n $before_driver ]] && median_line "before: $before_build" "$count" "${before_s[@]}"
    median_line "tallyport-durable-floor" "$count" "${floor_s[@]}"
    median_line "tallyport-durable-floor --group" "$count" "${group_s[@]}"
    median_line "tallyport-durable-floor --chained" "$count" "${chained_s[@]}"
    median_line "cp -r x2 + sync + xxhsum -H1 of every copy" "$count" "${cp_s[@]}"
    printf '%-46s %9.2f\n' "driver/floor (median of the rounds' ratios)" "$(printf '%s\n' "${to_floor[@]}" | median)"
    printf '%-46s %9.2f\n' "driver/group floor (median of the rounds' ratios)" \
        "$(printf '%s\n' "${to_group[@]}" | median)"
    [[ -n $before_driver ]] && printf '%-46s %9.2f\n' "before/group floor (median of the rounds' ratios)" \
        "$(printf '%s\n' "${before_group[@]}" | median)"
    printf '%-46s %9.2f\n' "driver/chained floor (median of the rounds' ratios)" \
        "$(printf '%s\n' "${to_chained[@]}" | median)"
    printf '%-46s %9.2f\n' "driver/cp (median of the rounds' ratios)" "$(printf '%s\n' "${to_cp[@]}" | median)"
    printf '%-46s %5d MiB\n' "driver peak resident memory (highest round)" \
        "$(($(printf '%s\n' "${peaks[@]}" | sort -n | tail -1) / 1024))"
    summary+=("$place_name $count $(printf '%s\n' "${driver_s[@]}" | median) $(printf '%s\n' "${floor_s[@]}" | median) \
$(printf '%s\n' "${to_floor[@]}" | median) $(($(printf '%s\n' "${peaks[@]}" | sort -n | tail -1) / 1024))")
}

# One row a set: the driver's and the floor's time per file, the driver's against the smallest set
# of the same place, driver/floor and the peak.
print_summary() {
    ((${#summary[@]} > 1)) || return 0
    echo
    echo "== time per file as the job grows (medians) =="
    printf '%-6s %8s %12s %12s %14s %13s %9s\n' place files "driver ms" "floor ms" "driver vs 1st" driver/floor peak
    local row place count driver_m floor_m ratio peak base
    local -A first=()
    for row in "${summary[@]}"; do
        read -r place count driver_m floor_m ratio peak <<<"$row"
        driver_m=$(awk -v s="$driver_m" -v n="$count" 'BEGIN { printf "%.4f", s * 1000 / n }')
        floor_m=$(awk -v s="$floor_m" -v n="$count" 'BEGIN { printf "%.4f", s * 1000 / n }')
        [[ -n ${first[$place]:-} ]] || first[$place]=$driver_m
        base=${first[$place]}
        printf '%-6s %8d %12.3f %12.3f %14.2f %13.2f %5d MiB\n' "$place" "$count" "$driver_m" "$floor_m" \
            "$(awk -v a="$driver_m" -v b="$base" 'BEGIN { print a / b }')" "$ratio" "$peak"
    done
}

echo "machine: $(nproc) CPUs, $(awk '/MemTotal/ { printf "%d GiB", $2 / 1048576 }' /proc/meminfo) RAM;" \
    "load average $(cut -d' ' -f1-3 /proc/loadavg); work folder $work"
summary=()
for set in "${sets[@]}"; do
    read -r count size place_name <<<"$set"
    run_set "$count" "$size" "$place_name"
done
print_summary
echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
