#!/bin/bash
# Every benchmark: the phases of a run one by one, then the table of whole
# runs (defining loops, fast build at 1, 2 and all threads, NumPy peer).
#   bench/run.sh BUILD_DIR    (configured with -DENGRAM_BENCHMARKS=ON and built)
set -eu

build=$(realpath "${1:?usage: bench/run.sh BUILD_DIR}")
here=$(cd "$(dirname "$0")" && pwd)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
apt_install() {
    as_root apt-get install -y "$@" >/dev/null 2>&1 ||
        { as_root apt-get update >/dev/null && as_root apt-get install -y "$@" >/dev/null; }
}
# The peer needs Debian's python3 with NumPy; GNU time measures peak memory.
/usr/bin/python3 -c 'import numpy' 2>/dev/null || apt_install python3-numpy || true
[ -x /usr/bin/time ] || apt_install time || true

echo "== phases ($(date -u +%Y-%m-%d), $(nproc) CPUs visible)"
"$build/bench/phases_bench" --benchmark_min_time=0.2
echo
echo "== whole runs"
python3 "$here/whole_runs.py" --build "$build"
echo
echo "== from Python: the engram module against the NumPy peer"
root=$(cd "$here/.." && pwd)
if [ -x "$root/.venv/bin/python" ] && "$root/.venv/bin/python" -c 'import engram' 2>/dev/null; then
    "$root/.venv/bin/python" "$here/python_bench.py"
else
    echo "(no engram module in .venv: make python builds it)"
fi
