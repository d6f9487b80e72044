#!/usr/bin/env bash
# The settings window's presets on clips: ten clips of 200 MiB to two destinations, copied by the
# job driver with each preset's chunk and memory limit, and with the default chunk under a small
# memory limit, on tmpfs and on the disk. A larger preset should never be slower than a smaller one.
#
#   bench/presets_bench.sh BUILD_DIR[,BUILD_DIR...] [--places LIST] [--rounds N] [--clips COUNTxMIB]
#                          [--work-dir DIR] [--read-back] [--presets LIST]
#
#   BUILD_DIR      a Release tree with the driver built:
#                    cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTP_BUILD_TESTS=OFF \
#                        -DTP_BUILD_BENCH=ON
#                    cmake --build build/bench -j 2 --target tallyport-offload
#                  Several trees, comma-separated (a commit before a change and after it), are
#                  contenders side by side, named #1, #2… in the order given.
#   --places LIST  comma-separated among tmpfs and disk (default: both)
#   --rounds N     rounds (default 3); each round runs every contender once, the order turned by one
#                  from round to round, so that neither the page cache nor a neighbour's load
#                  favours one
#   --clips C      COUNTxMIB (default 10x200)
#   --work-dir DIR where the disk trees are made, in a new folder of their own (default /tmp)
#   --read-back    every copy is read back before it counts (the driver's --read-back), so the
#                  peak memory shows the re-reads' buffers too
#   --presets LIST comma-separated among eco, standard, high, extreme and ram256 (default: all), so
#                  that two presets can be compared over many rounds
#
# Contenders (tallyport-offload --model xxhash64, the whole job with its documents):
#   eco 4 MiB / 1024 MiB, standard 8 / 4096, high 32 / 16384, extreme 64 / 32768 (chunk / limit),
#   and "ram 256": the default chunk (8 MiB) under --ram-limit-mib 256.
# The tmpfs place is /dev/shm (the source and both destinations; about 3 × the clips' bytes);
# the disk place is a folder under the work folder. The source is written once per place and read
# from the page cache by every contender; everything is synced before each run. Per place the
# script prints each contender's median seconds and its highest peak resident memory.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/common.sh
source "$here/common.sh"

builds=${1:?usage: bench/presets_bench.sh BUILD_DIR[,BUILD_DIR...] [--places LIST] [--rounds N] [--clips COUNTxMIB] [--work-dir DIR] [--read-back] [--presets LIST]}
shift
places=tmpfs,disk rounds=3 clips=10x200 work_root=/tmp
read_back=()
preset_list=eco,standard,high,extreme,ram256
while (($#)); do
    case $1 in
    --read-back) read_back=(--read-back); shift ;;
    --places) places=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --clips) clips=$2; shift 2 ;;
    --work-dir) work_root=$2; shift 2 ;;
    --presets) preset_list=$2; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 64 ;;
    esac
done
IFS=, read -r -a build_list <<<"$builds"
for build in "${build_list[@]}"; do
    [[ -x $build/bin/tallyport-offload ]] || { echo "no driver at $build/bin/tallyport-offload (cmake --build $build --target tallyport-offload)" >&2; exit 64; }
done
count=${clips%x*} mib=${clips#*x}

work=$(mktemp -d "$work_root/tallyport-presets-XXXXXX")
shm=""
cleanup() {
    rm -rf "$work"
    if [[ -n $shm ]]; then rm -rf "$shm"; fi
}
trap cleanup EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
export XDG_STATE_HOME=$work/home/.local/state XDG_CACHE_HOME=$work/home/.cache

declare -A chunk_of=([eco]=4 [standard]=8 [high]=32 [extreme]=64 [ram256]=8)
declare -A limit_of=([eco]=1024 [standard]=4096 [high]=16384 [extreme]=32768 [ram256]=256)
IFS=, read -r -a presets <<<"$preset_list"
for preset in "${presets[@]}"; do
    [[ -n ${chunk_of[$preset]:-} ]] || { echo "unknown preset: $preset" >&2; exit 64; }
done
# A contender is a preset with a tree: "high#2".
contenders=()
for ((b = 1; b <= ${#build_list[@]}; b++)); do
    for preset in "${presets[@]}"; do contenders+=("$preset#$b"); done
done

run_one() {  # contender, source, place
    local name=${1%#*} driver=${build_list[$((${1#*#} - 1))]}/bin/tallyport-offload d1=$3/d1 d2=$3/d2 start end
    rm -rf "$HOME" "$d1" "$d2"
    mkdir -p "$HOME" "$d1" "$d2"
    sync
    start=$(now)
    /usr/bin/time -f %M -o "$work/peak" "$driver" --source "$2" --dest "$d1" --dest "$d2" --model xxhash64 \
        --no-resume --folder-name bench --chunk-mib "${chunk_of[$name]}" --ram-limit-mib "${limit_of[$name]}" "${read_back[@]}" \
        >"$work/driver.log" 2>&1 || fail "tallyport-offload ($1)" "$work/driver.log"
    end=$(now)
    [[ $(copies_in "$d1") == "$count" && $(copies_in "$d2") == "$count" ]] || fail "tallyport-offload ($1: copies missing)" "$work/driver.log"
    seconds=$(elapsed "$start" "$end")
    peak_kib=$(tail -1 "$work/peak")
    rm -rf "$d1" "$d2"
}

IFS=, read -r -a place_list <<<"$places"
for place in "${place_list[@]}"; do
    case $place in
    tmpfs) shm=$(mktemp -d /dev/shm/tallyport-presets-XXXXXX); root=$shm ;;
    disk) root=$work/disk ;;
    *) echo "unknown place: $place" >&2; exit 64 ;;
    esac
    mkdir -p "$root/source"
    for ((i = 0; i < count; i++)); do random_bytes $((mib * 1048576)) >"$root/source/clip_$i.bin"; done
    declare -A times=() peaks=()
    for ((r = 0; r < rounds; r++)); do
        for ((k = 0; k < ${#contenders[@]}; k++)); do
            # Each round starts one contender further on, and every other round runs backwards.
            if ((r % 2)); then at=$(((${#contenders[@]} - 1 - k + r) % ${#contenders[@]})); else at=$(((k + r) % ${#contenders[@]})); fi
            name=${contenders[$at]}
            run_one "$name" "$root/source" "$root"
            times[$name]+="$seconds "
            ((peak_kib > ${peaks[$name]:-0})) && peaks[$name]=$peak_kib
            printf '  %-6s round %d %-12s %7.2f s\n' "$place" $((r + 1)) "$name" "$seconds" >&2
        done
    done
    echo "$count × $mib MiB to two destinations on $place${read_back:+, read back}, median of $rounds rounds (load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)):"
    for ((b = 1; b <= ${#build_list[@]}; b++)); do echo "  #$b: ${build_list[$((b - 1))]}"; done
    printf '  %-12s %-18s %9s %12s\n' contender "chunk / limit MiB" seconds "peak MiB"
    for name in "${contenders[@]}"; do
        preset=${name%#*}
        # shellcheck disable=SC2086
        printf '  %-12s %-18s %9s %12d\n' "$name" "${chunk_of[$preset]} / ${limit_of[$preset]}" \
            "$(printf '%s\n' ${times[$name]} | median)" $((peaks[$name] / 1024))
    done
    rm -rf "$root"
    if [[ $place == tmpfs ]]; then shm=""; fi
    unset times peaks
done
