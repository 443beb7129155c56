#!/bin/sh
# Fuzzes every target for a bounded time with AFL++ on the sanitizer build
# and prints executions, crashes and hangs per target.
#
#     fuzz/run.sh [BUILD_DIR [SECONDS_PER_TARGET]]      (make fuzz)
#
# The five targets run side by side, one process each; weight_readers
# starts from the weights corpus. AFL++ is installed
# from Debian when missing. Findings are left in BUILD_DIR/fuzz-out/TARGET/
# (crashes/, hangs/); the status is 1 when there is any.
set -e
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build-fuzz}
seconds=${2:-60}
targets="pattern weights seed command_line weight_readers"

if ! command -v afl-fuzz >/dev/null 2>&1 || ! command -v afl-clang-fast++ >/dev/null 2>&1; then
  tools/install-deps.sh --for "the fuzzer (AFL++)" afl++
fi

log=$(mktemp)
{ CC=afl-clang-fast CXX=afl-clang-fast++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DENGRAM_SANITIZE=ON -DENGRAM_FUZZ=ON -DBUILD_TESTING=OFF &&
  cmake --build "$build" -j 4 --target engram_fuzz; } >"$log" 2>&1 || { cat "$log"; rm -f "$log"; exit 1; }
rm -f "$log"
case $build in /*) ;; *) build=$(pwd)/$build ;; esac
program=$build/fuzz/engram_fuzz

# The sanitizers abort on a finding so that AFL++ sees it; fatal errors
# exit with status 1, which is no finding. Leaks at exit are no findings.
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
export AFL_NO_UI=1 AFL_SKIP_CPUFREQ=1 AFL_NO_AFFINITY=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
export AFL_SUPPRESS_SOFTWARE_NAGS=1 AFL_QUIET=1

for target in $targets; do
  work=$build/fuzz-work/$target
  rm -rf "$work" "$build/fuzz-out/$target"
  mkdir -p "$work" "$build/fuzz-out"
  cp fuzz/files/pat fuzz/files/wts fuzz/files/seed "$work/"
  corpus=$target
  [ "$target" = weight_readers ] && corpus=weights
  ( cd "$work" && afl-fuzz -i "$root/fuzz/corpus/$corpus" -o "$build/fuzz-out/$target" -V "$seconds" \
      -m none -t 2000 -- "$program" "$target" @@ >"$build/fuzz-out/$target.log" 2>&1 ) &
done
wait

stat_of() { sed -n "s/^$2 *: *//p" "$build/fuzz-out/$1/default/fuzzer_stats" 2>/dev/null; }
found=0
printf '%-14s %12s %10s %8s %6s\n' target executions "per second" crashes hangs
for target in $targets; do
  if [ ! -f "$build/fuzz-out/$target/default/fuzzer_stats" ]; then
    echo "$target: AFL++ did not run; its log:"; tail -20 "$build/fuzz-out/$target.log"; found=1; continue
  fi
  crashes=$(stat_of "$target" saved_crashes); hangs=$(stat_of "$target" saved_hangs)
  printf '%-14s %12s %10s %8s %6s\n' "$target" "$(stat_of "$target" execs_done)" \
    "$(stat_of "$target" execs_per_sec)" "$crashes" "$hangs"
  [ "${crashes:-0}" -eq 0 ] && [ "${hangs:-0}" -eq 0 ] || found=1
done
if [ $found -ne 0 ]; then
  echo "Findings are in $build/fuzz-out/TARGET/default/crashes and hangs"
  exit 1
fi
