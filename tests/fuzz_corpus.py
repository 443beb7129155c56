#!/usr/bin/env python3
"""Every seed of the fuzz corpus through the fuzz target, built with the
test build's compiler: each ends cleanly (status 0 or a fatal error's 1),
never by a signal, an abort or a time-out, as the fuzzer would count it.

    tests/fuzz_corpus.py --target build-test/fuzz/engram_fuzz --fuzz fuzz [--emulator "qemu-aarch64 -L ..."]
"""
import argparse
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

TIMEOUT_SECONDS = 60
# Each target and the corpus it starts from (weight_readers shares the weights').
TARGETS = {"pattern": "pattern", "weights": "weights", "seed": "seed",
           "command_line": "command_line", "weight_readers": "weights"}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--target", required=True, help="the engram_fuzz program")
    parser.add_argument("--fuzz", required=True, help="the fuzz folder (corpus/, files/)")
    parser.add_argument("--emulator", metavar="COMMAND",
                        help="the qemu-user command that runs a program of another machine")
    args = parser.parse_args()
    command = shlex.split(args.emulator or "") + [args.target]
    failed = runs = 0
    env = dict(os.environ)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0:allocator_may_return_null=1")
    for target, corpus in TARGETS.items():
        folder = os.path.join(args.fuzz, "corpus", corpus)
        for name in sorted(os.listdir(folder)):
            with tempfile.TemporaryDirectory(prefix="fuzz-corpus-") as directory:
                for fixture in os.listdir(os.path.join(args.fuzz, "files")):
                    shutil.copy(os.path.join(args.fuzz, "files", fixture), directory)
                seed = os.path.join(directory, "input")
                shutil.copy(os.path.join(folder, name), seed)
                runs += 1
                try:
                    done = subprocess.run(command + [target, seed], cwd=directory, env=env,
                                          stdin=subprocess.DEVNULL, capture_output=True,
                                          timeout=TIMEOUT_SECONDS)
                except subprocess.TimeoutExpired:
                    print(f"FAIL {target} {name}: no end within {TIMEOUT_SECONDS} s")
                    failed += 1
                    continue
                if done.returncode not in (0, 1):
                    tail = done.stderr.decode("latin-1")[-400:]
                    print(f"FAIL {target} {name}: status {done.returncode}\n{tail}")
                    failed += 1
    print(f"{runs - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
