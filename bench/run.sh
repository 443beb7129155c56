#!/bin/bash
# Every benchmark: the phases of a run one by one, then whole runs against
# the NumPy peer.
#   bench/run.sh BUILD_DIR    (configured with -DENGRAM_BENCHMARKS=ON and built)
set -eu

build=$(realpath "${1:?usage: bench/run.sh BUILD_DIR}")
here=$(cd "$(dirname "$0")" && pwd)

echo "== phases ($(date -u +%Y-%m-%d), $(nproc) CPUs visible)"
"$build/bench/phases_bench" --benchmark_min_time=0.2
echo
echo "== whole runs against the NumPy peer"
"$here/peer_compare.sh" "$build/engram"
