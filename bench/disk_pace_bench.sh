#!/usr/bin/env bash
# The job driver against its durable floor and against a plain sequential write of the same bytes,
# each to two destinations on filesystems of their own: loop images (ext4, and xfs where mkfs.xfs
# is installed) and tmpfs.
#
#   bench/disk_pace_bench.sh BUILD_DIR [--quick] [--cards LIST] [--places LIST] [--rounds N]
#                            [--no-trace] [--buffered-loop] [--work-dir DIR]
#
#   BUILD_DIR      a Release tree with the driver and the floor built:
#                    cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTP_BUILD_BENCH=ON \
#                        -DTP_SANITIZE= -DTP_WERROR=ON -DTP_BUILD_TESTS=OFF
#                    cmake --build build/bench -j 4 --target tallyport-offload tallyport-durable-floor
#   --quick        small cards, one round: 100x256k,500x16k,2x64m on every place (a minute or so);
#                  --cards and --rounds still override it
#   --cards LIST   comma-separated cards COUNTxSIZE, SIZE in bytes or with k, m or g (KiB, MiB, GiB).
#                  Default: 1000x256k,20000x16k,10x200m,1x4g
#   --places LIST  comma-separated among ext4, xfs and tmpfs (default: all three)
#   --rounds N     timed rounds per card and place (default 3)
#   --no-trace     no traced round (below)
#   --buffered-loop  loop devices that go through the page cache of their images (below)
#   --work-dir DIR where the images and mount points are made, in a new folder of their own
#                  (default /tmp)
#
# Needs root (loop devices and mounts). Each card on each place gets three fresh filesystems: the
# source's and one per destination, so the two destinations are two disks. The loop devices read
# and write their images with direct I/O where the work folder's filesystem allows it, so that a
# flush inside an image reaches the machine's disk; with --buffered-loop (or where direct I/O is
# refused, which the script says) they go through the images' page cache, where a flush ends in
# memory and the machine writes back in its own time, under whichever contender runs next. Before anything is
# written, every card and place is checked: a row is skipped, with the reason, where the script
# is not root, the kernel has no loop devices, mkfs.ext4 or mkfs.xfs is missing, the work folder
# lacks the space for the row's images or the memory available cannot hold its tmpfs trees.
# Contenders:
#   driver  tallyport-offload --model xxhash64 (the whole job: copies, verification, documents);
#   floor   tallyport-durable-floor, the same promise per file (one read, XXH64 of source and copy,
#           fsync'd temporary, renames in listing order, the folder flushed) and nothing else;
#   plain   for cards of clips (files of 64 MiB or more) only: the card's bytes, all files one
#           after the other, written as one file to each destination at once by dd (8 MiB blocks,
#           conv=fsync): what the disks take for the bytes.
# Rounds alternate the contenders' order (every order in turn), so that neither the page cache
# nor a neighbour's load favours one; on loop images an untimed round of every contender comes
# first, so that no timed round pays for allocating the sparse images' blocks. The source is read from the page cache by every contender;
# everything is synced before each contender starts, and its copies are removed after it. Per card
# and place the script prints each round, the median seconds of each contender, the medians of the
# per-round ratios driver/floor and driver/plain, and the driver's peak resident memory; then one
# more round of the driver and of the floor, untimed, under `strace -f -c`, gives per file their
# thread starts (clone and clone3 calls, less the processes started: execve calls that succeeded
# beyond the program's own), futex calls (wake-ups and waits), stat-like calls (stat, lstat,
# fstat, newfstatat, statx), readlinks, opens, mkdirs and writes. A last table has the ratios and
# the driver's calls per file of every card and place.
#
# The mounts are made in a private mount namespace of the script's own (so they end with it
# whatever happens) and undone at exit in any case, with the loop devices and the images; the
# driver's settings, logs and history are kept in the work folder (HOME and XDG_*) and removed too.
set -euo pipefail

# shellcheck source=bench/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

usage() {
    sed -n '6,21p' "$0" | sed 's/^#//' >&2
    exit 64
}

(($# >= 1)) || usage
arguments=("$@")
[[ $1 == -h || $1 == --help ]] && usage
build=$1
shift
cards_arg=""
places_arg=ext4,xfs,tmpfs
rounds=""
quick=0
trace=1
direct_loop=1
work_parent=/tmp
while (($# > 0)); do
    case $1 in
        --quick) quick=1; shift ;;
        --cards) cards_arg=${2:?--cards needs a list}; shift 2 ;;
        --places) places_arg=${2:?--places needs a list}; shift 2 ;;
        --rounds) rounds=${2:?--rounds needs a number}; shift 2 ;;
        --no-trace) trace=0; shift ;;
        --buffered-loop) direct_loop=0; shift ;;
        --work-dir) work_parent=${2:?--work-dir needs a folder}; shift 2 ;;
        *) usage ;;
    esac
done
if ((quick)); then
    cards_arg=${cards_arg:-100x256k,500x16k,2x64m}
    rounds=${rounds:-1}
fi
cards_arg=${cards_arg:-1000x256k,20000x16k,10x200m,1x4g}
rounds=${rounds:-3}
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "--rounds wants a positive number, not '$rounds'" >&2; exit 64; }

driver=$build/bin/tallyport-offload
floor=$build/bench/tallyport-durable-floor
[[ -x $driver ]] || { echo "no driver at $driver (cmake --build $build --target tallyport-offload)" >&2; exit 64; }
[[ -x $floor ]] || { echo "no floor at $floor (cmake --build $build --target tallyport-durable-floor)" >&2; exit 64; }
for tool in openssl split dd findmnt; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 69; }
done
((trace)) && ! command -v strace >/dev/null && { echo "strace is missing: no traced round" >&2; trace=0; }

# --- the cards and places -----------------------------------------------------------------------
cards=()  # "COUNT SIZE_BYTES"
IFS=, read -r -a named_cards <<<"$cards_arg"
for named in "${named_cards[@]}"; do
    [[ $named =~ ^([1-9][0-9]*)x([1-9][0-9]*)([kKmMgG]?)$ ]] || { echo "bad card '$named' (COUNTxSIZE, e.g. 1000x256k)" >&2; exit 64; }
    size=${BASH_REMATCH[2]}
    case ${BASH_REMATCH[3],,} in
        k) size=$((size * 1024)) ;;
        m) size=$((size * 1048576)) ;;
        g) size=$((size * 1073741824)) ;;
    esac
    cards+=("${BASH_REMATCH[1]} $size")
done
((${#cards[@]} > 0)) || usage
IFS=, read -r -a places <<<"$places_arg"
for place in "${places[@]}"; do
    [[ $place == ext4 || $place == xfs || $place == tmpfs ]] || { echo "unknown place '$place' (ext4, xfs or tmpfs)" >&2; exit 64; }
done

# Files this large are clips: only their cards are set beside the plain sequential write.
clip_size=$((64 * 1048576))

# The data of a card, plus room for the folders' and the driver's documents and the filesystem's
# own: the size of each of its three filesystems (mkfs.xfs makes none under 300 MB).
filesystem_kib() {  # count, size
    local bytes=$(($1 * $2)) kib
    kib=$((bytes / 1024 + $1 * 8 + bytes / 1024 / 16 + 256 * 1024))
    echo $((kib > 320 * 1024 ? kib : 320 * 1024))
}

# Why a place cannot hold any card here, or nothing.
place_refusal() {  # place
    if ((EUID != 0)); then
        echo "not root: loop images and mounts need root"
    elif [[ $1 != tmpfs && ! -e /dev/loop-control ]]; then
        echo "no loop devices (/dev/loop-control is missing)"
    elif [[ $1 == ext4 ]] && ! command -v mkfs.ext4 >/dev/null; then
        echo "mkfs.ext4 is not installed"
    elif [[ $1 == xfs ]] && ! command -v mkfs.xfs >/dev/null; then
        echo "mkfs.xfs is not installed (xfsprogs)"
    fi
}

# Why a place cannot hold a card's three filesystems, or nothing. Cards run one after the other,
# each with its images removed before the next, so each is measured against what is free now.
room_refusal() {  # place, filesystem KiB
    local place=$1 need_kib=$(($2 * 3)) have_kib
    if [[ $place == tmpfs ]]; then
        have_kib=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
        # Room is left for the programs and the page cache of the images.
        if ((need_kib + 2 * 1048576 > have_kib)); then
            echo "not enough memory for $((need_kib / 1024)) MiB of tmpfs ($((have_kib / 1024)) MiB available)"
        fi
    else
        have_kib=$(df -Pk "$work_parent" | awk 'NR == 2 { print $4 }')
        if ((need_kib + 1048576 > have_kib)); then
            echo "not enough free space for the images in $work_parent: $((have_kib / 1024)) MiB free, $((need_kib / 1024)) MiB needed"
        fi
    fi
}

mkdir -p "$work_parent"
declare -A refusals=()  # "place count size" -> why that row is skipped
runnable=0
for card in "${cards[@]}"; do
    read -r count size <<<"$card"
    for place in "${places[@]}"; do
        why=$(place_refusal "$place")
        [[ -n $why ]] || why=$(room_refusal "$place" "$(filesystem_kib "$count" "$size")")
        if [[ -n $why ]]; then
            refusals["$place $count $size"]=$why
        else
            runnable=1
        fi
    done
done

# Mounts made in a mount namespace of the script's own cannot outlive it, even when it is killed.
if ((runnable)) && [[ -z ${TP_DISK_PACE_PRIVATE_MOUNTS:-} ]] && unshare --mount --propagation private true 2>/dev/null; then
    export TP_DISK_PACE_PRIVATE_MOUNTS=1
    exec unshare --mount --propagation private "$0" "${arguments[@]}"
fi

# --- the work folder and its mounts -------------------------------------------------------------
work=$(mktemp -d "$work_parent/tallyport-disk-pace-XXXXXX")
mounted=()  # mount points, in the order made
unmount_all() {
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        umount "${mounted[$i]}" 2>/dev/null || umount -l "${mounted[$i]}" 2>/dev/null || true
    done
    mounted=()
    # A loop device is let go with its mount (autoclear); one left attached to an image is let go here.
    local name device
    for name in src d1 d2; do
        [[ -e $work/images/$name.img ]] || continue
        for device in $(losetup -j "$work/images/$name.img" -O NAME -n 2>/dev/null); do
            losetup -d "$device" 2>/dev/null || true
        done
    done
    rm -rf "$work/images"
}
cleanup() {
    unmount_all
    if findmnt -rn -o TARGET | grep -qF "$work/"; then
        echo "warning: something under $work is still mounted; left in place" >&2
        return
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
export XDG_STATE_HOME=$work/home/.local/state XDG_CACHE_HOME=$work/home/.cache

# Attaches `image` to a loop device of its own that reads and writes it with direct I/O, and
# mounts it at `mount_point`; says so where the image's filesystem refuses direct I/O (the device
# then goes through the page cache). The device is let go by `unmount_all`.
attach_direct() {  # image, mount point
    local device
    device=$(losetup --direct-io=on --show -f "$1") || return 1
    if [[ $(cat "/sys/block/${device#/dev/}/loop/dio" 2>/dev/null) != 1 ]]; then
        echo "note: $device goes through the page cache of $1: its filesystem refuses direct I/O" >&2
    fi
    mount "$device" "$2" || { losetup -d "$device"; return 1; }
}

# Makes the three filesystems of a card: $work/mnt/{src,d1,d2}, each of `kib` KiB. Sets `refusal`
# when one cannot be made.
make_place() {  # place, KiB
    local place=$1 kib=$2 name error
    refusal=""
    mkdir -p "$work/images" "$work/mnt/src" "$work/mnt/d1" "$work/mnt/d2"
    for name in src d1 d2; do
        if [[ $place == tmpfs ]]; then
            error=$(mount -t tmpfs -o "size=${kib}k,mode=0700" "tallyport-$name" "$work/mnt/$name" 2>&1) ||
                { refusal="cannot mount a tmpfs: ${error:-refused}"; unmount_all; return; }
        else
            truncate -s "${kib}k" "$work/images/$name.img"
            # Everything initialised now, so that no background initialisation writes while timed.
            if [[ $place == ext4 ]]; then
                error=$(mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$work/images/$name.img" 2>&1)
            else
                error=$(mkfs.xfs -q -f "$work/images/$name.img" 2>&1)
            fi || { refusal="mkfs.$place failed: $(head -1 <<<"$error")"; unmount_all; return; }
            if ((direct_loop)); then
                error=$(attach_direct "$work/images/$name.img" "$work/mnt/$name" 2>&1) ||
                    { refusal="cannot mount a loop image: ${error:-refused}"; unmount_all; return; }
                [[ -z $error ]] || echo "$error"
            else
                error=$(mount -o loop "$work/images/$name.img" "$work/mnt/$name" 2>&1) ||
                    { refusal="cannot mount a loop image: ${error:-refused}"; unmount_all; return; }
            fi
        fi
        mounted+=("$work/mnt/$name")
    done
}

# --- measuring ----------------------------------------------------------------------------------
# Only the card's own filesystems are flushed: a plain `sync` waits for every filesystem of the
# machine, a FUSE mount that does not answer among them.
sync_places() { sync -f "$work/mnt/src" "$work/mnt/d1" "$work/mnt/d2"; }

source_dir=$work/mnt/src/card
dest1=$work/mnt/d1
dest2=$work/mnt/d2

driver_argv() {  # destination folder 1, 2: sets `argv`
    argv=("$driver" --source "$source_dir" --dest "$1" --dest "$2" --model xxhash64 --no-resume --folder-name bench)
}

# Each contender sets `seconds`; the driver also `peak_kib`.
run_driver() {  # count
    local d1=$dest1/driver d2=$dest2/driver start end argv
    rm -rf "$HOME"
    mkdir -p "$HOME" "$d1" "$d2"
    driver_argv "$d1" "$d2"
    sync_places
    start=$(now)
    if [[ -x /usr/bin/time ]]; then
        /usr/bin/time -f %M -o "$work/driver.peak" "${argv[@]}" >"$work/driver.log" 2>&1 ||
            fail "tallyport-offload" "$work/driver.log"
        peak_kib=$(tail -1 "$work/driver.peak")
    else
        "${argv[@]}" >"$work/driver.log" 2>&1 || fail "tallyport-offload" "$work/driver.log"
        peak_kib=0
    fi
    end=$(now)
    seconds=$(elapsed "$start" "$end")
    [[ $(copies_in "$d1") == "$1" && $(copies_in "$d2") == "$1" ]] || fail "tallyport-offload (copies missing)" "$work/driver.log"
    rm -rf "$d1" "$d2"
}

run_floor() {  # count
    local d1=$dest1/floor d2=$dest2/floor start end
    mkdir -p "$d1" "$d2"
    sync_places
    start=$(now)
    "$floor" "$source_dir" "$d1" "$d2" >"$work/floor.log" 2>&1 || fail "tallyport-durable-floor" "$work/floor.log"
    end=$(now)
    seconds=$(elapsed "$start" "$end")
    [[ $(copies_in "$d1") == "$1" && $(copies_in "$d2") == "$1" ]] || fail "tallyport-durable-floor (copies missing)" "$work/floor.log"
    rm -rf "$d1" "$d2"
}

# The card's files in listing order, one after the other, as one file on each destination at once.
run_plain() {  # count
    local start end d pids=() status=0 pid
    sync_places
    start=$(now)
    for d in "$dest1" "$dest2"; do
        (
            set -o pipefail
            find "$source_dir" -type f -print0 | sort -z | xargs -0 cat |
                dd of="$d/plain.bin" bs=8M iflag=fullblock conv=fsync status=none
        ) 2>>"$work/plain.log" &
        pids+=("$!")
    done
    for pid in "${pids[@]}"; do wait "$pid" || status=$?; done
    end=$(now)
    ((status == 0)) || fail "dd" "$work/plain.log"
    seconds=$(elapsed "$start" "$end")
    rm -f "$dest1/plain.bin" "$dest2/plain.bin"
}

# One untimed round of a program under `strace -f -c`; prints its calls per file and sets
# `per_file` to its thread starts, futex calls and stat-like calls per file.
traced_round() {  # label, count, command...
    local label=$1 count=$2 log=$work/trace.txt
    shift 2
    sync_places
    strace -f -c -U name,calls,errors -o "$log" "$@" >"$work/traced.log" 2>&1 || fail "$label under strace" "$work/traced.log"
    local line
    line=$(awk -v files="$count" '
        $1 ~ /^[a-z_0-9]+$/ && $2 ~ /^[0-9]+$/ && $1 != "total" { calls[$1] = $2; errors[$1] = ($3 == "" ? 0 : $3) }
        END {
            processes = calls["execve"] - errors["execve"] - 1
            threads = calls["clone"] - errors["clone"] + calls["clone3"] - errors["clone3"] - (processes > 0 ? processes : 0)
            stats = calls["stat"] + calls["lstat"] + calls["fstat"] + calls["newfstatat"] + calls["statx"]
            links = calls["readlink"] + calls["readlinkat"]
            opens = calls["open"] + calls["openat"] + calls["openat2"]
            mkdirs = calls["mkdir"] + calls["mkdirat"]
            writes = calls["write"] + calls["writev"] + calls["pwrite64"] + calls["pwritev"] + calls["pwritev2"]
            printf "%.3f %.3f %.2f %.2f %.2f %.2f %.2f\n", threads / files, calls["futex"] / files, stats / files,
                links / files, opens / files, mkdirs / files, writes / files
        }' "$log")
    rm -f "$log"
    # shellcheck disable=SC2086  # the figures are split into the columns on purpose
    printf '%-8s %14s %14s %14s %11s %9s %9s %9s\n' "$label" $line
    per_file=$(cut -d' ' -f1-3 <<<"$line")
}

all_orders=("driver floor plain" "floor plain driver" "plain driver floor" "driver plain floor" "plain floor driver" "floor driver plain")
clip_orders=("driver floor" "floor driver")

summary=()
run_card() {  # place, count, size
    local place=$1 count=$2 size=$3 bytes kib round order contender with_plain=0 title
    bytes=$((count * size))
    ((size >= clip_size)) && with_plain=1
    echo
    title="$count x $(size_text "$size") to 2 destinations on $place"
    local why=${refusals["$place $count $size"]:-}
    if [[ -z $why ]]; then
        kib=$(filesystem_kib "$count" "$size")
        make_place "$place" "$kib"
        why=$refusal
    fi
    if [[ -n $why ]]; then
        echo "== $title: skipped, $why"
        summary+=("$place $count $size - - - - - -")
        return
    fi
    mkdir -p "$source_dir/CLIPS"
    random_bytes "$bytes" | (cd "$source_dir/CLIPS" && split -b "$size" -a 6 -d --additional-suffix=.bin - clip_)
    sync_places
    echo "== $title ($(findmnt -n -o SOURCE -T "$dest1")), $rounds rounds =="
    printf '%-6s %-20s %9s %9s %9s\n' round order driver floor plain

    local -a orders=("${clip_orders[@]}")
    ((with_plain)) && orders=("${all_orders[@]}")
    # The images are sparse files, and each contender writes below a folder of its own, which the
    # filesystem places in a part of the image of its own: the first writes there also allocate
    # the image's blocks on the disk below. One untimed round of every contender first, so that no
    # timed round pays for that.
    if [[ $place != tmpfs ]]; then
        for contender in ${orders[0]}; do "run_$contender" "$count"; done
    fi
    local -a driver_s=() floor_s=() plain_s=() to_floor=() to_plain=() peaks=()
    for ((round = 1; round <= rounds; round++)); do
        order=${orders[$(((round - 1) % ${#orders[@]}))]}
        local -A took=([plain]=-)
        for contender in $order; do
            "run_$contender" "$count"
            took[$contender]=$seconds
        done
        driver_s+=("${took[driver]}")
        floor_s+=("${took[floor]}")
        peaks+=("$peak_kib")
        to_floor+=("$(ratio "${took[driver]}" "${took[floor]}")")
        if ((with_plain)); then
            plain_s+=("${took[plain]}")
            to_plain+=("$(ratio "${took[driver]}" "${took[plain]}")")
            took[plain]=$(printf '%.2fs' "${took[plain]}")
        fi
        printf '%-6s %-20s %8.2fs %8.2fs %9s\n' "$round" "$order" "${took[driver]}" "${took[floor]}" "${took[plain]}"
        unset took
    done

    printf '%-46s %9s %11s\n' "median of $rounds rounds" seconds "ms per file"
    median_line "tallyport-offload --model xxhash64" "$count" "${driver_s[@]}"
    median_line "tallyport-durable-floor" "$count" "${floor_s[@]}"
    ((with_plain)) && median_line "dd conv=fsync of the bytes, both at once" "$count" "${plain_s[@]}"
    local floor_ratio plain_ratio=- peak_mib
    floor_ratio=$(printf '%s\n' "${to_floor[@]}" | median)
    printf '%-46s %9.2f\n' "driver/floor (median of the rounds' ratios)" "$floor_ratio"
    if ((with_plain)); then
        plain_ratio=$(printf '%s\n' "${to_plain[@]}" | median)
        printf '%-46s %9.2f\n' "driver/plain (median of the rounds' ratios)" "$plain_ratio"
    fi
    peak_mib=$(($(printf '%s\n' "${peaks[@]}" | sort -n | tail -1) / 1024))
    printf '%-46s %5d MiB\n' "driver peak resident memory (highest round)" "$peak_mib"

    local driver_calls="- - -"
    if ((trace)); then
        echo "-- one more round each under strace -f -c, per file:"
        printf '%-8s %14s %14s %14s %11s %9s %9s %9s\n' "" "thread starts" "futex calls" "stat-like" readlinks opens mkdirs writes
        rm -rf "$HOME"
        mkdir -p "$HOME" "$dest1/driver" "$dest2/driver"
        local argv
        driver_argv "$dest1/driver" "$dest2/driver"
        traced_round driver "$count" "${argv[@]}"
        driver_calls=$per_file
        rm -rf "$dest1/driver" "$dest2/driver"
        mkdir -p "$dest1/floor" "$dest2/floor"
        traced_round floor "$count" "$floor" "$source_dir" "$dest1/floor" "$dest2/floor"
        rm -rf "$dest1/floor" "$dest2/floor"
    fi
    summary+=("$place $count $size $floor_ratio $plain_ratio $peak_mib $driver_calls")
    rm -rf "$source_dir"
    unmount_all
}

echo "machine: $(nproc) CPUs, $(awk '/MemTotal/ { printf "%d GiB", $2 / 1048576 }' /proc/meminfo) RAM;" \
    "load average $(cut -d' ' -f1-3 /proc/loadavg); work folder $work;" \
    "loop devices $( ((direct_loop)) && echo "with direct I/O" || echo "through the page cache")"
for card in "${cards[@]}"; do
    read -r count size <<<"$card"
    for place in "${places[@]}"; do
        run_card "$place" "$count" "$size"
    done
done

echo
echo "== medians of the per-round ratios; the driver's calls per file (traced round) =="
printf '%-18s %-6s %13s %13s %9s %14s %12s %10s\n' card place driver/floor driver/plain peak "thread starts" "futex calls" stat-like
for row in "${summary[@]}"; do
    read -r place count size floor_ratio plain_ratio peak threads futexes stats <<<"$row"
    [[ $peak == - ]] && peak_text="-" || peak_text="$peak MiB"
    printf '%-18s %-6s %13s %13s %9s %14s %12s %10s\n' "$count x $(size_text "$size")" "$place" "$floor_ratio" \
        "$plain_ratio" "$peak_text" "$threads" "$futexes" "$stats"
done
echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
