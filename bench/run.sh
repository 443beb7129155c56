#!/bin/bash
# Every benchmark: the phases of a run one by one, then the table of whole
# runs (defining loops, the baseline commit, the fast build at 1, 2, 3, 8 and
# all threads, the NumPy peer and the inexact anchor), storing alone against
# the anchor, the engram module from Python against the peer, and its recall
# with every step's energy.
#   bench/run.sh BUILD_DIR    (configured with -DENGRAM_BENCHMARKS=ON and built)
# BENCH_PHASES=0 leaves the phases out; BENCH_BASE names the baseline commit.
set -eu

build=$(realpath "${1:?usage: bench/run.sh BUILD_DIR}")
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/.." && pwd)
base_commit=${BENCH_BASE:-2398d49}

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
# The peer needs Debian's python3 with NumPy; GNU time measures peak memory.
/usr/bin/python3 -c 'import numpy' 2>/dev/null ||
    "$source_dir/tools/install-deps.sh" --for "the benchmarks' NumPy peer" python3-numpy || true
[ -x /usr/bin/time ] || "$source_dir/tools/install-deps.sh" --for "the benchmarks' memory figures" time || true

# The inexact anchor runs NumPy over OpenBLAS, loaded from its own directory
# alone: installing it must not switch the machine's BLAS for everyone else,
# so the alternatives are set back to what they were (by hand: left to
# themselves they would choose OpenBLAS, the higher priority).
openblas=/usr/lib/x86_64-linux-gnu/openblas-pthread
if [ ! -e "$openblas/libblas.so.3" ]; then
    saved=$(for name in libblas.so.3-x86_64-linux-gnu liblapack.so.3-x86_64-linux-gnu; do
        update-alternatives --query "$name" 2>/dev/null |
            awk -v n="$name" '/^Status:/ {s=$2} /^Value:/ {print n, s, $2}'; done)
    "$source_dir/tools/install-deps.sh" --for "the inexact anchor (NumPy over OpenBLAS)" \
        libopenblas0-pthread python3-threadpoolctl || true
    while read -r name _ value; do
        [ -n "$name" ] || continue
        as_root update-alternatives --set "$name" "$value" >/dev/null 2>&1 || true
    done <<<"$saved"
fi

# The baseline: the program at $base_commit, built once the same way in its
# own directory and kept there.
base_dir="$source_dir/build-bench-base"
if [ ! -x "$base_dir/$base_commit/build/engram" ]; then
    echo "== building $base_commit in $base_dir/$base_commit"
    rm -rf "$base_dir/$base_commit"
    mkdir -p "$base_dir/$base_commit/source"
    git -C "$source_dir" archive "$base_commit" | tar -x -C "$base_dir/$base_commit/source"
    cmake -S "$base_dir/$base_commit/source" -B "$base_dir/$base_commit/build" \
        -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$base_dir/$base_commit/build" -j "${JOBS:-4}" --target engram >/dev/null
fi

echo "== $(date -u '+%Y-%m-%d %H:%M') UTC, $(nproc) CPUs visible, load:$(uptime | sed 's/.*load average://')"
if [ "${BENCH_PHASES:-1}" != 0 ]; then
    echo "== phases"
    "$build/bench/phases_bench" --benchmark_min_time=0.1
    echo
fi
echo "== whole runs"
python3 "$here/whole_runs.py" --build "$build" --base "$base_dir/$base_commit/build/engram" \
    --base-name "$base_commit" --openblas "$openblas"
echo
echo "== storing alone against the inexact anchor"
python3 "$here/store_alone.py" --build "$build" --openblas "$openblas"
echo
echo "== from Python: the engram module against the NumPy peer"
root=$(cd "$here/.." && pwd)
if [ -x "$root/.venv/bin/python" ] && "$root/.venv/bin/python" -c 'import engram' 2>/dev/null; then
    # the peers beside this checkout, or beside the main one from a linked worktree
    peers=$(python3 -c "import sys; sys.path.insert(0, '$here'); import whole_runs; print(whole_runs.PEERS)")
    "$root/.venv/bin/python" "$here/python_bench.py" --peers "$peers"
    echo
    echo "== from Python: recall with every step's energy against recall alone"
    "$root/.venv/bin/python" "$here/energies_bench.py" --peers "$peers"
else
    echo "(no engram module in .venv: make python builds it)"
fi
