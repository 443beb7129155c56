#!/usr/bin/env python3
"""Checks the shape of the code that no compiler checks:

- the core objects define no writable data but the program name and the
  reserve block (nm: no other symbol in .data or .bss);
- the modules (a header with its .cpp) depend on each other in no loop, by
  their #include lines. The public headers (include/engram/NAME.h, included
  as "engram/NAME.h") are modules of their name: the library's facade,
  engram/engram.h, is one module with src/engram.cpp, which calls every
  phase, so a phase that included it would close a loop; the error classes,
  engram/errors.h, are a module of their own beneath every phase;
- every file a build compiles is compiled with -ffp-contract=off as its
  last word on contraction, and none with fast-math or for the building
  host alone (the build's compile_commands.json).

    tests/structure.py [--source src [--public include/engram] --objects "a.o;b.o;..."]
                       [--compile-commands FILE]
"""
import argparse
import json
import os
import re
import shlex
import subprocess
import sys

ALLOWED_WRITABLE = ("program_name_text", "reserve_block")
WRITABLE_TYPES = set("bBdDgGsSvV")
# The standard library's own objects that its inline functions define in
# every object using them (clang emits them as weak objects, gcc as unique
# ones): the library's state, not the program's.
LIBRARY_OWN = ("std::", "__gnu_cxx::")
# Tables the compiler makes, written once by the loader, then read only.
READ_ONLY_AFTER_RELOCATION = ("vtable for ", "typeinfo for ", "typeinfo name for ", "VTT for ",
                              "construction vtable for ")
# Instrumentation of the sanitizer build, not the program's own state.
INSTRUMENTATION = re.compile(r"^(_+asan|_+ubsan|_+odr_asan|\.L|__sancov|__tsan|DW\.ref\.)")
# The marks ARM's object files put where code and data begin ($x, $d), not data themselves.
MAPPING_SYMBOL = re.compile(r"^\$[adtx](\..*)?$")


def writable_symbols(objects):
    found = []
    for obj in objects:
        out = subprocess.run(["nm", "--defined-only", obj], capture_output=True, text=True,
                             check=True).stdout
        for line in out.splitlines():
            parts = line.split()
            if len(parts) < 3 or parts[1] not in WRITABLE_TYPES:
                continue
            name = parts[2]
            demangled = subprocess.run(["c++filt", name], capture_output=True, text=True).stdout.strip()
            if (INSTRUMENTATION.match(name) or MAPPING_SYMBOL.match(name)
                    or demangled.startswith(READ_ONLY_AFTER_RELOCATION) or demangled.startswith(LIBRARY_OWN)
                    or any(a in demangled for a in ALLOWED_WRITABLE)):
                continue
            found.append(f"{os.path.basename(obj)}: {parts[1]} {demangled}")
    return found


PUBLIC_PREFIX = "engram/"


def module_graph(source, public=None):
    """module -> the modules its files include; a module is a path without its
    extension, relative to source or, for the public headers, to public."""
    graph = {}
    for root in (source, public):
        if root is None:
            continue
        for folder, _, names in os.walk(root):
            for name in names:
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(folder, name)
                module = os.path.splitext(os.path.relpath(path, root))[0]
                targets = graph.setdefault(module, set())
                for line in open(path, encoding="utf-8"):
                    match = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
                    if match:
                        included = os.path.splitext(match.group(1))[0]
                        if public is not None and included.startswith(PUBLIC_PREFIX):
                            included = included[len(PUBLIC_PREFIX):]
                        if included != module:
                            targets.add(included)
    return graph


def find_loop(graph):
    state = {}

    def visit(node, path):
        state[node] = "open"
        for target in sorted(graph.get(node, ())):
            if state.get(target) == "open":
                return path[path.index(target):] + [target] if target in path else [node, target]
            if target not in state:
                loop = visit(target, path + [target])
                if loop:
                    return loop
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            loop = visit(node, [node])
            if loop:
                return loop
    return None


# Flags that change results or tie them to the building host.
FORBIDDEN_FLAGS = re.compile(r"^(-ffast-math|-Ofast|-funsafe-math-optimizations|-ffp-model=fast|"
                             r"-m(arch|tune|cpu)=native)$")


def compile_flag_faults(path):
    """The compile lines of the build's compile_commands.json that do not end
    contraction with -ffp-contract=off or that use a forbidden flag."""
    with open(path, encoding="utf-8") as f:
        entries = json.load(f)
    if not entries:
        return [f"{path}: no compile lines"]
    faults = []
    for entry in entries:
        words = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
        contraction = [w for w in words if w.startswith("-ffp-contract=")]
        forbidden = [w for w in words if FORBIDDEN_FLAGS.match(w)]
        if contraction[-1:] != ["-ffp-contract=off"] or forbidden:
            faults.append(f"{entry['file']}: {' '.join(contraction + forbidden) or 'no -ffp-contract'}")
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--source", help="the program's sources, for the include loops")
    parser.add_argument("--public", help="the public headers' folder (include/engram)")
    parser.add_argument("--objects", help="the core's object files, separated by ';'")
    parser.add_argument("--compile-commands", help="a build's compile_commands.json")
    args = parser.parse_args()
    passed = failed = 0
    if args.objects is not None:
        symbols = writable_symbols([o for o in args.objects.split(";") if o])
        for symbol in symbols:
            print(f"FAIL writable data: {symbol}")
        passed, failed = passed + (not symbols), failed + bool(symbols)
    if args.source is not None:
        loop = find_loop(module_graph(args.source, args.public))
        if loop:
            print("FAIL modules include each other in a loop: " + " -> ".join(loop))
        passed, failed = passed + (not loop), failed + bool(loop)
    if args.compile_commands is not None:
        faults = compile_flag_faults(args.compile_commands)
        for fault in faults:
            print(f"FAIL compiled without -ffp-contract=off last, or with a forbidden flag: {fault}")
        passed, failed = passed + (not faults), failed + bool(faults)
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
