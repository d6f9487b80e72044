# Helpers shared by the copy benches (sourced, never run): timing, medians, the sets' bytes.

# Fast incompressible bytes (openssl's end of the pipe is cut off by head).
random_bytes() {  # bytes
    (
        set +o pipefail
        openssl enc -aes-128-ctr -pass pass:tallyport -nosalt -pbkdf2 -iter 1 </dev/zero 2>/dev/null | head -c "$1"
    )
}

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) printf "%.3f", v[(NR + 1) / 2]; else printf "%.3f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

# A contender's line under a set's rounds: the median of its seconds and that time per file.
median_line() {  # label, files, seconds...
    local label=$1 files=$2 median_s
    shift 2
    median_s=$(printf '%s\n' "$@" | median)
    printf '%-46s %9.2f %11.3f\n' "$label" "$median_s" "$(awk -v s="$median_s" -v n="$files" 'BEGIN { print s * 1000 / n }')"
}

# The copies of the source's files under a destination (temporaries start with "." and do not count).
copies_in() { find "$1" -type f -name 'clip_*.bin' | wc -l; }

fail() {  # what, log
    echo "$1 failed:" >&2
    tail -20 "$2" >&2
    exit 1
}

size_text() {  # bytes
    if (($1 % 1073741824 == 0)); then echo "$(($1 / 1073741824)) GiB"
    elif (($1 % 1048576 == 0)); then echo "$(($1 / 1048576)) MiB"
    elif (($1 % 1024 == 0)); then echo "$(($1 / 1024)) KiB"
    else echo "$1 bytes"; fi
}
