#!/bin/bash
# Whole runs of engram against the NumPy peer on random pattern files:
# storing and saving alone (a recall from the clean pattern follows in
# engram), and full runs with recall from 20 % noise.
#   bench/peer_compare.sh [ENGRAM]    (default: build-bench/engram)
# Prints wall seconds (mean of several runs), their ratio and peak memory.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
engram=$(realpath "${1:-$here/../build-bench/engram}")
peers=$(realpath "$here/../../shared/peers")  # beside the checkout
python=/usr/bin/python3  # Debian's, with python3-numpy; not a pyenv one
runs=10  # at most; hyperfine stops after 2 runs once 3 s have passed

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
apt_install() {
    as_root apt-get install -y "$@" >/dev/null 2>&1 ||
        { as_root apt-get update >/dev/null && as_root apt-get install -y "$@" >/dev/null; }
}

"$python" -c 'import numpy' 2>/dev/null || apt_install python3-numpy
[ -x /usr/bin/time ] || apt_install time
command -v hyperfine >/dev/null || apt_install hyperfine || echo "no hyperfine: timing 3 runs"

peer() { env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE "$python" "$peers/numpy_peer.py" "$@"; }
export -f peer
export python peers

work=$(mktemp -d /tmp/engram-peers-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Mean wall seconds of a command run in this directory, its output dropped.
seconds() {
    if command -v hyperfine >/dev/null; then
        # Its advice on caches goes to stderr; shown only when a run fails.
        hyperfine --shell=bash --min-runs 2 --max-runs "$runs" --export-json t.json "$1" \
            >/dev/null 2>hyperfine.err || { cat hyperfine.err >&2; return 1; }
        "$python" -c 'import json; print("%.3f" % json.load(open("t.json"))["results"][0]["mean"])'
    else
        local start end
        start=$(date +%s%N)
        for _ in 1 2 3; do bash -c "$1" >/dev/null; done
        end=$(date +%s%N)
        awk -v t="$((end - start))" 'BEGIN { printf "%.3f", t / 3 / 1e9 }'
    fi
}

# Peak resident set size of one run, in MiB.
peak() {
    /usr/bin/time -v bash -c "$1" 2>&1 >/dev/null |
        awk '/Maximum resident set size/ { printf "%.0f", $NF / 1024 }'
}

printf '%-24s %9s %9s %12s %10s %8s\n' case "engram s" "peer s" "engram/peer" "engram MB" "peer MB"
compare() {  # name, engram command, peer command
    local e p
    e=$(seconds "$2")
    p=$(seconds "$3")
    printf '%-24s %9s %9s %12s %10s %8s\n' "$1" "$e" "$p" \
        "$(awk -v e="$e" -v p="$p" 'BEGIN { printf "%.2f", e / p }')" "$(peak "$2")" "$(peak "$3")"
}

# row NAME FILE ENGRAM-OPTIONS PEER-OPTIONS, the options following the pattern file.
row() { local name=${2%.txt}; compare "$1 ${name/_//}" "'$engram' -p $2 $3" "peer $2 $4"; }
for case in 32x32/10 32x32/20 64x64/10 64x64/20; do
    size=${case%%x*} count=${case#*/}
    "$python" "$peers/gen_patterns.py" --width "$size" --height "$size" \
        --count "$count" --seed 1 --out "${size}x${size}_$count.txt"
done
full="-t p0 -n 20"
row "store+save" 32x32_20.txt "-t p0 -n 0" "--phase save"
row "store+save" 64x64_20.txt "-t p0 -n 0" "--phase save"
for file in 32x32_10.txt 32x32_20.txt 64x64_10.txt 64x64_20.txt; do
    row "full run" $file "$full" "--phase all $full"
done
row "correlation" 64x64_20.txt "-c $full" "-c --phase all $full"
